/*
 * Encodes and decodes the agent's query request through the serialization helpers. Fields are
 * written and read in one fixed order, with two reserved integers after the version id. The
 * computer name is the only field whose size varies.
 */
#include "common/CAgentQueryRequest.h"

#include "common/Serialization.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {

uint32_t CAgentQueryRequest::PayloadSize() const {
    // Everything except the name's length is counted in kFixedSize.
    return kFixedSize + static_cast<uint32_t>(ComputerName.size());
}

void CAgentQueryRequest::Serialize(uint8_t*& cursor) const {
    writeInt(HIPSStatus, cursor);
    writeInt(IPSOpMode, cursor);
    writeInt(VersionId, cursor);
    // The two reserved integers are always sent as zero.
    writeInt(0, cursor);
    writeInt(0, cursor);
    writeInt(UpTime, cursor);
    writeAddress(IP, cursor);
    writeInt(TriggeredQuery, cursor);
    writeInt(UdpPort, cursor);
    writeUInt(LastRulesUID, cursor);
    writeString(ComputerName, cursor);
    writeBool(ResendAll, cursor);
}

void CAgentQueryRequest::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    int32_t reserved = 0;
    int32_t udpPort = 0;
    readInt(HIPSStatus, cursor, remaining);
    readInt(IPSOpMode, cursor, remaining);
    readInt(VersionId, cursor, remaining);
    // Both reserved integers are read into a scratch variable and dropped, so their values never
    // reach the object.
    readInt(reserved, cursor, remaining);
    readInt(reserved, cursor, remaining);
    readInt(UpTime, cursor, remaining);
    readAddress(IP, cursor, remaining);
    readInt(TriggeredQuery, cursor, remaining);
    readInt(udpPort, cursor, remaining);
    // The port travels as a full integer and is narrowed to 16 bits on arrival; for example, 70000
    // becomes 4464.
    UdpPort = static_cast<int16_t>(udpPort);
    readUInt(LastRulesUID, cursor, remaining);
    readString(ComputerName, cursor, remaining);
    readBool(ResendAll, cursor, remaining);
}

}  // namespace KorvaneConsole
