// Fuzzes the message framing: a stream of headers, each followed by a body of a class
// chosen by its body type, read until the stream ends or a message is refused. Every
// body that was read must write back to a frame that reads again to the same values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ABody.h"
#include "common/CDataMapBody.h"
#include "common/CErrorResponse.h"
#include "common/CException.h"
#include "common/CHeader.h"
#include "common/Serialization.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using KorvaneTest::MemorySocket;

namespace {

// A body of the shapes request bodies use: scalars, an address and arrays.
class RecordBody : public ABody {
public:
    RecordBody() : ABody(100) {}
    uint32_t PayloadSize() const override {
        return 4 + 4 + 2 + 1 + 4 + ArraySize(names) + ArraySize(numbers);
    }
    void Serialize(uint8_t*& c) const override {
        writeInt(id, c);
        writeBool(flag, c);
        writeShort(port, c);
        writeByte(kind, c);
        writeAddress(address, c);
        Serialize2(names, c);
        Serialize2(numbers, c);
    }
    void Deserialize(const uint8_t*& c, uint32_t& r) override {
        readInt(id, c, r);
        readBool(flag, c, r);
        readShort(port, c, r);
        readByte(kind, c, r);
        readAddress(address, c, r);
        Deserialize2(names, c, r);
        Deserialize2(numbers, c, r);
    }
    bool operator==(const RecordBody& o) const {
        return id == o.id && flag == o.flag && port == o.port && kind == o.kind && address == o.address &&
               names == o.names && numbers == o.numbers;
    }
    int32_t id = 0;
    bool flag = false;
    uint16_t port = 0;
    uint8_t kind = 0;
    uint32_t address = 0;
    std::vector<std::string> names;
    std::vector<uint32_t> numbers;
};

void Require(bool condition) {
    if (!condition) std::abort();
}

std::string Frame(const ABody& body) {
    MemorySocket out;
    body.Send(out);
    return out.output();
}

void ReadOneBody(MemorySocket& socket, int32_t bodyType) {
    switch (bodyType & 3) {
        case 0: {
            COKResponse ok;
            ok.Recv(socket);
            Require(Frame(ok).size() == 4);
            break;
        }
        case 1: {
            CErrorResponse error;
            error.Recv(socket);
            MemorySocket again(Frame(error));
            CErrorResponse copy;
            copy.Recv(again);
            Require(copy.errorCode() == error.errorCode() && copy.message() == error.message());
            break;
        }
        case 2: {
            CDataMapRequest request(120);
            request.Recv(socket);
            const std::string frame = Frame(request);
            MemorySocket again(frame);
            CDataMapResponse copy(213);
            copy.Recv(again);
            Require(Frame(copy) == frame);
            break;
        }
        default: {
            RecordBody record;
            record.Recv(socket);
            MemorySocket again(Frame(record));
            RecordBody copy;
            copy.Recv(again);
            Require(copy == record);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemorySocket socket(std::string(reinterpret_cast<const char*>(data), size));
    CHeader header;
    try {
        while (header.Recv(socket) == CHeader::kSize) {
            Require(header.version() == CHeader::kProtocolVersion);
            ReadOneBody(socket, header.bodyType());
        }
        Require(socket.left() == 0);
    } catch (const CException&) {
        // A refused message ends the stream, as it ends a connection.
    }
    (void)header.Text();
    return 0;
}
