// ReplyCollector: splits what an SMTP server sends into replies, however the bytes were
// cut into reads.
//
// A reply is one or more lines; it ends at its final line: a line whose fourth byte is a
// space ("250 OK", judged at once even before its line end arrives), or a finished line
// that is not a continuation ("250\r\n"). Continuation lines ("250-...") and lines cut
// between two reads are kept until the final line arrives, so a reply that arrives in one
// read with all its lines, or split anywhere, is recognised the same way.
//
// Bytes that were thrown away (stale replies discarded before a command) may have ended
// inside a line; the rest of that line, when it arrives, belongs to no reply and is skipped.
//
// Thread-safety: one collector per exchange, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Postrel {

struct SmtpReply {
    // The decimal number at the start of the final line (0 when there is none).
    int32_t code = 0;
    // Every line of the reply as received, line ends included.
    std::string text;
};

class ReplyCollector {
public:
    // midLine: the bytes dropped before this collector ended inside a line.
    explicit ReplyCollector(bool midLine) : m_skipToLineEnd(midLine) {}

    // Bytes read and thrown away unexamined.
    void Discarded(const char* data, std::size_t length);
    // Bytes read as the answer to the current command.
    void Append(const char* data, std::size_t length);

    // The next complete reply, in arrival order, or none until more bytes arrive.
    std::optional<SmtpReply> Next();
    // Whether part of a reply has arrived without its final line.
    bool HasUnfinished() const { return !m_text.empty(); }
    // The unfinished reply judged as it stands, its code taken from its last line.
    SmtpReply Unfinished() const;

    // Whether the bytes seen so far end inside a line, when whatever has not been
    // consumed is dropped: what the next collector must start with.
    bool EndsMidLine() const;

private:
    std::string m_text;  // received, not yet part of a returned reply
    bool m_skipToLineEnd;
};

}  // namespace Postrel
