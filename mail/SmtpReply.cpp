#include "mail/SmtpReply.h"

namespace Postrel {

namespace {
// A server that streams continuation lines without end must not make the client hold all
// of them: beyond this size the oldest finished lines are dropped.
constexpr std::size_t kMaxKeptText = 16384;

int32_t LeadingNumber(const std::string& text, std::size_t from) {
    int32_t value = 0;
    for (std::size_t i = from; i < text.size() && i < from + 9; ++i) {
        if (text[i] < '0' || text[i] > '9') break;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}
}  // namespace

void ReplyCollector::Discarded(const char* data, std::size_t length) {
    if (length == 0) return;
    if (!m_text.empty()) {
        // What was collected but not consumed is dropped together with these bytes.
        m_text.clear();
    }
    m_skipToLineEnd = data[length - 1] != '\n';
}

void ReplyCollector::Append(const char* data, std::size_t length) {
    m_text.append(data, length);
}

std::optional<SmtpReply> ReplyCollector::Next() {
    if (m_skipToLineEnd) {
        const std::size_t end = m_text.find('\n');
        if (end == std::string::npos) {
            m_text.clear();
            return std::nullopt;
        }
        m_text.erase(0, end + 1);
        m_skipToLineEnd = false;
    }
    std::size_t line = 0;
    while (line < m_text.size()) {
        const std::size_t end = m_text.find('\n', line);
        if (end == std::string::npos) {
            // An unfinished line is final once its fourth byte shows a space.
            if (m_text.size() - line >= 4 && m_text[line + 3] == ' ') {
                SmtpReply reply{LeadingNumber(m_text, line), std::move(m_text)};
                m_text.clear();
                m_skipToLineEnd = true;  // the rest of that line is still to come
                return reply;
            }
            break;
        }
        const bool continuation = end - line >= 4 && m_text[line + 3] == '-';
        if (!continuation) {
            SmtpReply reply{LeadingNumber(m_text, line), m_text.substr(0, end + 1)};
            m_text.erase(0, end + 1);
            return reply;
        }
        line = end + 1;
    }
    if (m_text.size() > kMaxKeptText) {
        // Keep the newest lines, from the start of the line that reaches into the limit.
        const std::size_t from = m_text.size() - kMaxKeptText;
        const std::size_t previousEnd = m_text.rfind('\n', from);
        if (previousEnd != std::string::npos) m_text.erase(0, previousEnd + 1);
        // One endless line is cut as well; its judgement is then as garbled as it was.
        if (m_text.size() > 2 * kMaxKeptText) m_text.erase(0, m_text.size() - kMaxKeptText);
    }
    return std::nullopt;
}

SmtpReply ReplyCollector::Unfinished() const {
    std::size_t last = 0;
    if (m_text.size() > 1) {
        const std::size_t end = m_text.rfind('\n', m_text.size() - 2);
        if (end != std::string::npos) last = end + 1;
    }
    return SmtpReply{LeadingNumber(m_text, last), m_text};
}

bool ReplyCollector::EndsMidLine() const {
    if (!m_text.empty()) return m_text.back() != '\n';
    return m_skipToLineEnd;
}

}  // namespace Postrel
