// File bodies over loopback sockets and real files in temporary directories: streaming
// round trips, the header limit, the name check, and that no failure leaves a file.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/AFileBody.h"
#include "common/CTclFile.h"
#include "common/CTclFilesResponse.h"
#include "common/Exceptions.h"
#include "common/Serialization.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using KorvaneTest::BE32;
using KorvaneTest::FailingSystemCalls;
using KorvaneTest::FileExists;
using KorvaneTest::LoopbackPair;
using KorvaneTest::MemorySocket;
using KorvaneTest::ReadFile;
using KorvaneTest::Str;
using KorvaneTest::TempDir;
using KorvaneTest::WriteFile;

namespace {

// Gives AFileBody public constructors: the path form opens a local file for sending and records
// its name and size, the bare form is for receiving.
class FileBody : public AFileBody {
public:
    FileBody(int32_t bodyType, const std::string& path) : AFileBody(bodyType, path) {}
    explicit FileBody(int32_t bodyType) : AFileBody(bodyType) {}
};

// Sorted names of the directory's entries, so a test can compare the whole listing and notice any
// leftover partial or temporary file.
std::vector<std::string> Listing(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using KorvaneTest::ExpectThrow;

// Deterministic content whose bytes do not repeat every 256: the i / 251 term shifts the i * 31
// sequence, so i = 0 gives 0, i = 1 gives 31 and i = 251 gives 7782, stored as 102. A chunk placed
// at the wrong offset shows as a mismatch.
std::string Patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = char(i * 31 + i / 251);
    return text;
}

// A file body frame as a peer would send it.
std::string Frame(const std::string& name, int32_t size, const std::string& content) {
    // The length field counts the header after it: the name's 4-byte prefix, the name and the
    // 4-byte size, hence 8 + name.size(); the content follows outside that count. For "ab.txt" the
    // length is 14.
    return BE32(uint32_t(8 + name.size())) + Str(name) + BE32(uint32_t(size)) + content;
}

class FileBodies : public ::testing::Test {
protected:
    TempDir source;
    TempDir target;

    // Receives `wire` into the target directory.
    int64_t Receive(const std::string& wire, const std::string& forced = {}) {
        MemorySocket socket(wire);
        FileBody body(104);
        body.setTargetDirectory(target.path());
        // Returns the byte count Recv reports; an empty forced name keeps the peer's name in
        // force.
        return body.Recv(forced, socket);
    }
};

TEST_F(FileBodies, RoundTripOverLoopbackAtBufferBoundaries) {
    // Sizes just under, at and over 4096, plus zero and one large file that spans many reads.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{300000}}) {
        SCOPED_TRACE(size);
        const std::string content = Patterned(size);
        WriteFile(source / "agent.bin", content);
        const FileBody outgoing(205, source / "agent.bin");
        EXPECT_EQ(outgoing.fileName(), "agent.bin");
        EXPECT_EQ(outgoing.fileSize(), int32_t(size));

        LoopbackPair pair;
        // Bytes on the wire: 4 for the length field, 8 for the name prefix and size field, 9 for
        // "agent.bin", then the content.
        const int64_t frame = 4 + 8 + 9 + int64_t(size);
        // The sender runs on its own thread so the receiver drains the socket while frames larger
        // than the socket buffer are written.
        std::thread sender([&] { EXPECT_EQ(outgoing.Send(pair.client), frame); });
        FileBody incoming(205);
        incoming.setTargetDirectory(target.path());
        EXPECT_EQ(incoming.Recv(*pair.server), frame);
        sender.join();
        EXPECT_EQ(incoming.fileName(), "agent.bin");
        EXPECT_EQ(incoming.fileSize(), int32_t(size));
        // The received file lands in the target directory under the peer's name, and nothing else
        // is left there.
        EXPECT_EQ(incoming.localPath(), target / "agent.bin");
        EXPECT_TRUE(ReadFile(target / "agent.bin") == content);
        EXPECT_EQ(Listing(target), std::vector<std::string>{"agent.bin"});
    }
}

TEST_F(FileBodies, WireFormIsHeaderThenRawContent) {
    WriteFile(source / "ab.txt", "xyz");
    MemorySocket socket;
    // 4 + 14 + 3: the length field, a header of 8 + 6 for "ab.txt", and three content bytes.
    EXPECT_EQ(FileBody(210, source / "ab.txt").Send(socket), 4 + 14 + 3);
    EXPECT_EQ(socket.output(), BE32(14) + Str("ab.txt") + BE32(3) + "xyz");

    WriteFile(source / "empty", "");
    MemorySocket empty;
    FileBody(210, source / "empty").Send(empty);
    // An empty file is still sent as a full header with size 0.
    EXPECT_EQ(empty.output(), BE32(13) + Str("empty") + BE32(0));
}

TEST_F(FileBodies, EmptyFileIsCreated) {
    // 4 + 13 is the length field plus 8 + 5 for "empty"; with size 0 no content follows, yet the
    // file must still be created.
    EXPECT_EQ(Receive(Frame("empty", 0, "")), 4 + 13);
    EXPECT_TRUE(FileExists(target / "empty"));
    EXPECT_EQ(ReadFile(target / "empty"), "");
}

// A 192-character name makes the header exactly 200 bytes and is accepted; one more character
// makes 201, refused with 201 as the code.
TEST_F(FileBodies, HeaderLimitIs200Bytes) {
    const std::string name192(192, 'n');  // header 8 + 192 = 200
    EXPECT_EQ(Receive(Frame(name192, 1, "x")), 4 + 200 + 1);
    EXPECT_EQ(ReadFile(target / name192), "x");

    const std::string name193(193, 'n');
    MemorySocket socket(Frame(name193, 1, "x"));
    FileBody body(104);
    body.setTargetDirectory(target.path());
    ExpectThrow<CSocketRecvException>([&] { body.Recv(socket); },
                                      "AFileBody::CheckMessageSize: size without file is too big", 201);
    EXPECT_EQ(socket.consumed(), 4u);  // refused before the name was read
}

// Every refused name must throw before a file appears: separators of either kind, absolute paths,
// names containing "..", the empty name, ".", and an embedded NUL, which needs the explicit length
// 3 to survive as a std::string.
TEST_F(FileBodies, PeerNamesThatCouldLeaveTheDirectoryAreRefused) {
    // A name of its own beside the target directory, where no other file can stand.
    const std::string escaped = std::filesystem::path(target.path()).filename().string() + ".escaped";
    const std::string refused[] = {"a/b", "/etc/passwd", "a\\b", "..", "../" + escaped,       "x/..", "a..",
                                   "..a", "a..b",        "",     ".",  std::string("a\0b", 3)};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        ExpectThrow<CSocketRecvException>([&] { Receive(Frame(name, 2, "hi")); },
                                          "AFileBody::Recv(): file name has illegal characters", 0);
    }
    EXPECT_TRUE(Listing(target).empty());
    // Nothing reached the parent directory through "../" either.
    EXPECT_FALSE(FileExists(target.path() + "/../" + escaped));

    // Single dots are accepted wherever they stand, leading, trailing or several apart.
    for (const std::string name : {"a.b.c", ".hidden", "name.", "v1.2.3.tar"}) {
        SCOPED_TRACE(name);
        Receive(Frame(name, 2, "ok"));
        EXPECT_EQ(ReadFile(target / name), "ok");
    }
}

TEST_F(FileBodies, ForcedNameReplacesThePeersNameWithoutTheCheck) {
    // A forced name is used as given; the peer's "../../escape" is neither checked nor used.
    Receive(Frame("../../escape", 3, "abc"), "stored.bin");
    EXPECT_EQ(Listing(target), std::vector<std::string>{"stored.bin"});
    EXPECT_EQ(ReadFile(target / "stored.bin"), "abc");
    // An empty forced name leaves the peer's name in force, checked.
    EXPECT_THROW(Receive(Frame("../escape", 3, "abc"), ""), CSocketRecvException);
}

// A header length of 15 where name and size take 12 leaves 3 unread bytes, reported as code 3; a
// length of 10 cuts the size field off; a size of 0xFFFFFFFF reads as -1.
TEST_F(FileBodies, MalformedHeadersAreRefused) {
    struct Row {
        std::string wire;
        std::string message;
        int32_t code;
    };
    const Row rows[] = {
        {BE32(15) + Str("name") + BE32(1) + "ab" + "c",
         "AFileBody::Recv(): 'left over' non-deserialized bytes in message. Message may be corrupted.", 3},
        {BE32(10) + Str("name") + BE32(1),
         "utils::CheckLength: received message length incorrect or corrupted data", 0},
        {BE32(12) + Str("name") + BE32(0xFFFFFFFF), "AFileBody::Recv(): file size is negative", -1},
    };
    for (const Row& row : rows) {
        ExpectThrow<CSocketRecvException>([&] { Receive(row.wire); }, row.message, row.code);
    }
    // Frame("name", 1, "") is the 16-byte header alone; every shorter prefix, the empty one
    // included, fails the same way.
    const std::string frame = Frame("name", 1, "");
    for (size_t length = 0; length < frame.size(); ++length) {
        SCOPED_TRACE(length);
        ExpectThrow<CSocketRecvException>([&] { Receive(frame.substr(0, length)); },
                                          "AFileBody::Recv(): received an unexpected buffer size", 0);
    }
    EXPECT_TRUE(Listing(target).empty());
}

TEST_F(FileBodies, ContentEndingEarlyLeavesNoFile) {
    // The frame promises 10000 bytes but carries fewer, even none; the content read fails and no
    // partial file may remain.
    for (size_t sent : {size_t{0}, size_t{1}, size_t{4096}, size_t{5000}}) {
        SCOPED_TRACE(sent);
        ExpectThrow<CSocketRecvException>([&] { Receive(Frame("cut.bin", 10000, Patterned(sent))); },
                                          "AFileBody::Recv(): received an unexpected buffer size (2nd)", 0);
        EXPECT_TRUE(Listing(target).empty());
    }
}

// The peer sends half of a 100000-byte file and shuts the socket; the receive fails and the
// earlier "upload.bin" keeps its content, so incoming data is not written into the existing file
// directly.
TEST_F(FileBodies, ConnectionBrokenMidFileLeavesNoFileAndKeepsTheOldOne) {
    WriteFile(target / "upload.bin", "previous version");
    LoopbackPair pair;
    const std::string partial = Frame("upload.bin", 100000, Patterned(50000));
    std::thread sender([&] {
        pair.client.Send(partial.data(), int32_t(partial.size()));
        ::shutdown(pair.client.descriptor(), SHUT_RDWR);
    });
    FileBody body(104);
    body.setTargetDirectory(target.path());
    EXPECT_THROW(body.Recv(*pair.server), CSocketRecvException);
    sender.join();
    EXPECT_EQ(Listing(target), std::vector<std::string>{"upload.bin"});
    EXPECT_EQ(ReadFile(target / "upload.bin"), "previous version");
}

// Each row makes one file-system call fail with the given errno; the exception carries that errno
// as its code, a failed rename is reported as a write failure, and no file is left in the target.
TEST_F(FileBodies, FileSystemFailuresLeaveNoFile) {
    struct Row {
        FailingSystemCalls::Call call;
        int error;
        std::string message;
    };
    const std::string path = target / "f.bin";
    const Row rows[] = {
        {FailingSystemCalls::Call::Open, EACCES,
         "AFileBody::Recv(): failed to open the file '" + path + "' for write."},
        {FailingSystemCalls::Call::Write, ENOSPC,
         "AFileBody::Recv(): failed to write to the file '" + path + "'."},
        {FailingSystemCalls::Call::Rename, EXDEV,
         "AFileBody::Recv(): failed to write to the file '" + path + "'."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        FailingSystemCalls failing;
        failing.FailOn(row.call, 1, row.error);
        ExpectThrow<CFileOpenException>([&] { Receive(Frame("f.bin", 5000, Patterned(5000))); }, row.message,
                                        row.error);
        EXPECT_TRUE(Listing(target).empty());
    }
}

TEST_F(FileBodies, SendingFailures) {
    const std::string missing = source / "missing";
    // The path constructor opens the file at once, so a missing file throws ENOENT there rather
    // than at Send.
    ExpectThrow<CFileOpenException>(
        [&] { FileBody(205, missing); },
        "AFileBody::AFileBody(): failed to open the file '" + missing + "' for read.", ENOENT);

    // A file that shrank after it was measured fails; one that grew is cut at the recorded size.
    WriteFile(source / "f", Patterned(10000));
    // Size 10000 is recorded here; the file is then rewritten with 6000 bytes, so Send cannot read
    // the promised content and throws with code 0.
    const FileBody shrinking(205, source / "f");
    WriteFile(source / "f", Patterned(6000));
    MemorySocket socket;
    ExpectThrow<CFileOpenException>(
        [&] { shrinking.Send(socket); },
        "AFileBody::Send(): failed to read from the file '" + (source / "f") + "'.", 0);

    // This body records 6000; after the file grows to 9000 only 6000 bytes go out, 4 + 9 + 6000 in
    // all, and the content after the 13-byte header equals the first 6000 bytes.
    const FileBody growing(205, source / "f");
    WriteFile(source / "f", Patterned(9000));
    MemorySocket grown;
    EXPECT_EQ(growing.Send(grown), 4 + 9 + 6000);
    EXPECT_TRUE(grown.output().substr(13) == Patterned(6000));

    // With the short send starting at each of three points, Send throws every time; the same const
    // body is reused across rounds.
    for (int nth : {1, 2, 3}) {
        MemorySocket shortSocket;
        shortSocket.ShortSendFrom(nth, 0);
        ExpectThrow<CSocketSendException>([&] { growing.Send(shortSocket); },
                                          "AFileBody::Send(): sent an unexpected buffer size", 0);
    }
}

TEST_F(FileBodies, NameIsTheLastPathComponent) {
    // A backslash is an ordinary name character here, so the whole name is kept.
    WriteFile(source / "back\\slash.txt", "b");
    EXPECT_EQ(FileBody(205, source / "back\\slash.txt").fileName(), "back\\slash.txt");
}

// --- rule files ---

std::string TclWire(const std::string& name, const std::string& content) {
    // A rule file on the wire is two length-prefixed strings, name then content.
    return Str(name) + Str(content);
}

TEST(CTclFile, WireForm) {
    MemorySocket socket;
    CTclMemoryFile file("CstmSig7.rul", "rule text");
    // 8 + 12 + 9: two 4-byte prefixes, the 12-character name and 9 content bytes; empty content is
    // sent as a zero length.
    EXPECT_EQ(file.Send(socket), 8 + 12 + 9);
    EXPECT_EQ(socket.output(), TclWire("CstmSig7.rul", "rule text"));

    MemorySocket empty;
    CTclMemoryFile withdrawn("CstmSig8.rul", "");
    EXPECT_EQ(withdrawn.Send(empty), 8 + 12);
    EXPECT_EQ(empty.output(), Str("CstmSig8.rul") + BE32(0));
}

// Each row breaks one field: 3 bytes cut the name length; a 161-character name exceeds 160 and
// 0xFFFFFFFF counts as -1, also too long; 6 and 11 bytes cut the name and the content length;
// 32001 content bytes exceed 32000; a missing last byte cuts the content.
TEST(CTclFile, ReaderLimitsAndTruncation) {
    struct Row {
        std::string wire;
        std::string message;
        int32_t code;
    };
    const std::string good = TclWire("n.rul", "body");
    const Row rows[] = {
        {good.substr(0, 3), "CTclFile::Recv: received unexpcted buffer size", 0},
        {BE32(161) + std::string(161, 'n') + BE32(0), "CTclFile::Recv: file name too long", 161},
        {BE32(0xFFFFFFFF), "CTclFile::Recv: file name too long", -1},
        {good.substr(0, 6), "CTclFile::Recv: received unexpcted buffer size 2nd", 0},
        {good.substr(0, 11), "CTclFile::Recv: received unexpcted buffer size 3rd", 0},
        {Str("n") + BE32(32001) + std::string(32001, 'c'), "CTclFile::Recv: file size too big", 32001},
        {good.substr(0, good.size() - 1), "CTclFile::Recv: received unexpcted buffer size 4th", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        MemorySocket socket(row.wire);
        CTclMemoryFile file;
        ExpectThrow<CSocketRecvException>([&] { file.Recv(socket); }, row.message, row.code);
    }
    // At the limits.
    const std::string name160(160, 'n');
    const std::string content32000(32000, 'c');
    MemorySocket socket(TclWire(name160, content32000));
    CTclMemoryFile file;
    EXPECT_EQ(file.Recv(socket), 8 + 160 + 32000);
    EXPECT_EQ(file.name(), name160);
    EXPECT_EQ(file.content(), content32000);
}

// Send and Recv both return the number of files, not bytes; the flag and each file's name and
// content survive the trip, the empty file included.
TEST(CTclFilesResponse, RoundTripOverLoopback) {
    CTclFilesResponse sent(211, true);
    sent.AddFile(std::make_unique<CTclMemoryFile>("MgmtServerExt.rul", "line\n"));
    sent.AddFile(std::make_unique<CTclMemoryFile>("CstmSig1.rul", std::string(20000, 'r')));
    sent.AddFile(std::make_unique<CTclMemoryFile>("CstmSig2.rul", ""));
    LoopbackPair pair;
    std::thread sender([&] { EXPECT_EQ(sent.Send(pair.client), 3); });
    CTclFilesResponse received;
    EXPECT_EQ(received.Recv(*pair.server), 3);
    sender.join();
    EXPECT_TRUE(received.flag());
    ASSERT_EQ(received.files().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received.files()[i]->name(), sent.files()[i]->name());
        EXPECT_EQ(received.files()[i]->GetContent(), sent.files()[i]->GetContent());
    }
}

// With no files the response is two big-endian words, the file count and the flag as 0 or 1.
TEST(CTclFilesResponse, EmptyResponseIsTheHeaderAlone) {
    for (bool flag : {false, true}) {
        MemorySocket socket;
        EXPECT_EQ(CTclFilesResponse(211, flag).Send(socket), 0);
        EXPECT_EQ(socket.output(), BE32(0) + BE32(flag ? 1 : 0));
    }
}

TEST(CTclFilesResponse, BrokenHeadersAreRefused) {
    // Every prefix of the 8-byte header, empty included, is a size failure.
    for (size_t length = 0; length < 8; ++length) {
        MemorySocket socket((BE32(1) + BE32(0)).substr(0, length));
        ExpectThrow<CSocketRecvException>([&] { CTclFilesResponse().Recv(socket); },
                                          "CTclFilesResponse::Recv: received an unexpected buffer size", 0);
    }
    MemorySocket negative(BE32(0xFFFFFFFF) + BE32(0));
    ExpectThrow<CSocketRecvException>([&] { CTclFilesResponse().Recv(negative); },
                                      "CTclFilesResponse::Recv: negative file count", -1);
    // A count the peer does not back with files fails in the file reader.
    MemorySocket unbacked(BE32(0x7FFFFFFF) + BE32(0) + TclWire("a", "b"));
    EXPECT_THROW(CTclFilesResponse().Recv(unbacked), CSocketRecvException);
}

TEST(CTclStoredFile, WritesReceivedFilesAndDeletesEmptyOnes) {
    TempDir dir;
    WriteFile(dir / "old.rul", "to be withdrawn");
    CTclFilesResponse response;
    // Each file the response reads is made by this factory, so it is stored into dir.
    response.setFileFactory([&] { return std::make_unique<CTclStoredFile>(dir.path()); });
    MemorySocket socket(BE32(2) + BE32(0) + TclWire("new.rul", "fresh") + TclWire("old.rul", ""));
    EXPECT_EQ(response.Recv(socket), 2);
    EXPECT_EQ(ReadFile(dir / "new.rul"), "fresh");
    // A received file with empty content removes the existing file of that name.
    EXPECT_FALSE(FileExists(dir / "old.rul"));
    EXPECT_EQ(response.files()[0]->GetContent(), "fresh");

    // Stored content is read back whole across buffer boundaries; a missing file is an open failure.
    for (size_t size : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{10000}}) {
        SCOPED_TRACE(size);
        WriteFile(dir / "big.rul", Patterned(size));
        CTclStoredFile stored(dir.path());
        stored.setName("big.rul");
        EXPECT_TRUE(stored.GetContent() == Patterned(size));
    }
    CTclStoredFile missing(dir.path());
    missing.setName("missing.rul");
    ExpectThrow<CFileOpenException>(
        [&] { missing.GetContent(); },
        "CTclStoredFile::GetContent: failed to open the file '" + (dir / "missing.rul") + "' for read.",
        ENOENT);

    // Stored files refuse names with "..", '/' or '\\' when their content is set.
    for (const std::string name : {"../x.rul", "a/b.rul", "a\\b.rul"}) {
        MemorySocket bad(TclWire(name, "x"));
        CTclStoredFile file(dir.path());
        ExpectThrow<CSocketRecvException>([&] { file.Recv(bad); },
                                          "CTclStoredFile::SetContent: file name has illegal characters", 0);
    }
}

}  // namespace
