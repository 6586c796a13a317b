#include "mail/CSmtp.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "common/SystemCalls.h"
#include "mail/SmtpReply.h"
#include "mail/SmtpText.h"

using KorvaneCommon::CSocket;
using KorvaneCommon::Sys;
using Postrel::ReplyCollector;
using Postrel::SmtpReply;

namespace {

// Reads per reply, and the pause before reading again when a reply is unfinished.
constexpr int kReplyReads = 10;
constexpr std::chrono::milliseconds kReplyPause{100};
constexpr std::size_t kReadSize = 1024;

int BytesWaiting(int descriptor) {
    int waiting = 0;
    if (Sys().ioctl(descriptor, FIONREAD, &waiting) != 0)
        throw CNotificationException("Socket state error", 0);
    return waiting;
}

// One read of up to 1024 bytes; the peer closing the connection is a read error too.
std::size_t ReadSome(int descriptor, char* buffer, std::size_t length) {
    ssize_t n;
    do {
        n = Sys().recv(descriptor, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) throw CNotificationException("Socket read error", 0);
    return static_cast<std::size_t>(n);
}

void ReadInto(int descriptor, ReplyCollector& replies) {
    char buffer[kReadSize];
    replies.Append(buffer, ReadSome(descriptor, buffer, sizeof buffer));
}

// Reads and drops every byte already waiting: answers that belong to no command sent
// since. Returns how many there were.
std::size_t DiscardWaiting(int descriptor, ReplyCollector& replies) {
    std::size_t total = 0;
    char buffer[kReadSize];
    for (int waiting = BytesWaiting(descriptor); waiting > 0; waiting = BytesWaiting(descriptor)) {
        const std::size_t n = ReadSome(descriptor, buffer, std::min<std::size_t>(sizeof buffer, waiting));
        replies.Discarded(buffer, n);
        total += n;
    }
    return total;
}

std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

CSmtp::CSmtp() {
    // The socket layer on this platform needs no start-up of its own, but the library
    // keeps the contract that a socket is only made once the process has started it.
    if (!CSocket::IsInitialized())
        throw KorvaneCommon::CSocketInitException(
            "CSocket::CSocket(): failed to initialize socket descriptor.", 0);
}

CSmtp::~CSmtp() = default;

bool CSmtp::Init() {
    CSocket::Initialize();
    return true;
}

void CSmtp::SetSenderName(const char* text) {
    m_senderName = Text(text);
}
void CSmtp::SetSenderEmail(const char* text) {
    m_senderEmail = Text(text);
}
void CSmtp::SetReplyTo(const char* text) {
    m_replyTo = Text(text);
}
void CSmtp::SetSubject(const char* text) {
    m_subject = Text(text);
}
void CSmtp::SetMessageBody(const char* text) {
    m_messageBody = Text(text);
}
void CSmtp::SetAuthUser(const char* text) {
    m_authUser = Text(text);
}
void CSmtp::SetAuthPwd(const char* text) {
    m_authPwd = Text(text);
}

bool CSmtp::AddRecipient(const char* email, const char* name, int type) {
    if (email == nullptr || *email == '\0') return false;
    Recipient recipient{email, Text(name)};
    switch (type) {
        case RecipientTo:
            m_to.push_back(std::move(recipient));
            break;
        case RecipientCc:
            m_cc.push_back(std::move(recipient));
            break;
        case RecipientBcc:
            m_bcc.push_back(std::move(recipient));
            break;
        default:
            break;
    }
    return true;
}

void CSmtp::SendText(const std::string& text) {
    // CSocket::Send takes a 32-bit length; a very large body goes out in pieces.
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, text.size() - at);
        Send(text.data() + at, static_cast<int32_t>(n));
    }
}

void CSmtp::Exchange(const std::string& command, Step step) {
    ReplyCollector replies(m_midLine);
    if (DiscardWaiting(descriptor(), replies) > 0) m_greetingPending = false;
    SendText(command);

    // The newest complete reply is the one judged: a stale reply that slipped in ahead of
    // the answer must not speak for it.
    std::optional<SmtpReply> judged;
    std::optional<SmtpReply> greeting;
    for (int reads = 1;; ++reads) {
        ReadInto(descriptor(), replies);
        while (std::optional<SmtpReply> reply = replies.Next()) {
            if (step == Step::Helo && m_greetingPending && reply->code == 220) {
                // The greeting arrived after the connection was checked for it; the HELO
                // answer is still to come. Taking the greeting for it would leave every later
                // step judging the answer to the step before.
                m_greetingPending = false;
                greeting = std::move(reply);
                continue;
            }
            judged = std::move(reply);
        }
        if (reads == kReplyReads) break;
        if (BytesWaiting(descriptor()) > 0) continue;
        if (judged) break;
        std::this_thread::sleep_for(kReplyPause);
    }
    m_midLine = replies.EndsMidLine();
    // Ten reads without another reply: the greeting, if it was all, stands for the answer.
    const SmtpReply reply = judged ? *judged : greeting ? *greeting : replies.Unfinished();

    int32_t expected = 250;
    switch (step) {
        case Step::Helo:
            expected = 220;
            break;
        case Step::Data:
        case Step::EndOfData:
            expected = 354;
            break;
        case Step::Quit:
            expected = 221;
            break;
        case Step::MailFrom:
        case Step::RcptTo:
            break;
    }
    // 251 (not local, will be forwarded) accepts a recipient. The data steps take it as
    // well, as they always have.
    const bool forwardStep = step == Step::RcptTo || step == Step::Data || step == Step::EndOfData;
    const bool accepted = reply.code == expected || reply.code == 250 || (forwardStep && reply.code == 251) ||
                          (step == Step::Quit && reply.code == 554);
    if (!accepted) throw CNotificationException(reply.text, reply.code);
}

void CSmtp::Converse(const std::string& command,
                     const std::function<bool(int32_t, const std::string&)>& settles) {
    ReplyCollector replies(m_midLine);
    DiscardWaiting(descriptor(), replies);
    SendText(command);
    for (int attempts = 0; attempts < kReplyReads;) {
        ReadInto(descriptor(), replies);
        const bool more = BytesWaiting(descriptor()) > 0;
        while (std::optional<SmtpReply> reply = replies.Next()) {
            if (settles(reply->code, reply->text)) {
                m_midLine = replies.EndsMidLine();
                return;
            }
        }
        if (more) continue;  // the rest of the answer is already here: not an attempt
        ++attempts;
        if (replies.HasUnfinished()) std::this_thread::sleep_for(kReplyPause);
    }
    m_midLine = replies.EndsMidLine();
}

void CSmtp::Connect(const std::string& host, uint16_t port) {
    // Credentials are encoded before anything goes out, so that one too long to send
    // fails without leaving a half-finished login at the server.
    std::string user;
    std::string password;
    if (!m_authUser.empty()) {
        std::optional<std::string> encoded = Postrel::Base64Encode(m_authUser);
        if (!encoded) throw CNotificationException("User name encoding failure", 0);
        user = std::move(*encoded);
        encoded = Postrel::Base64Encode(m_authPwd);
        if (!encoded) throw CNotificationException("Password encoding failure", 0);
        password = std::move(*encoded);
    }

    if (!m_connected) {
        CSocket::Connect(host, port);
        m_greetingPending = true;
    }
    {
        // The greeting is consumed here when it has already arrived.
        ReplyCollector replies(m_midLine);
        if (DiscardWaiting(descriptor(), replies) > 0) m_greetingPending = false;
        m_midLine = replies.EndsMidLine();
    }

    if (m_authUser.empty()) {
        Exchange("HELO " + host + "\r\n", Step::Helo);
    } else {
        auto refuse = [](const std::string& text) { throw CNotificationException(text, 0); };
        Converse("EHLO " + host + "\r\n", [&](int32_t code, const std::string& text) {
            if (code == 220) return false;  // a late greeting; the EHLO answer follows
            if (code != 250) refuse(text);
            return true;
        });
        m_greetingPending = false;
        // The prompts' wording is the server's own: most send "Username:" and "Password:"
        // (VXNlcm5hbWU6, UGFzc3dvcmQ6), others "User Name" or lower case. Waiting for one
        // wording would leave the client blocked while the server waits for the answer, so
        // the 334 prompt itself is what the step waits for.
        Converse("AUTH LOGIN\r\n", [&](int32_t code, const std::string& text) {
            if (code != 334) refuse(text);
            return true;
        });
        Converse(user + "\r\n", [&](int32_t code, const std::string& text) {
            if (code != 334) refuse(text);
            return true;
        });
        Converse(password + "\r\n", [&](int32_t code, const std::string& text) {
            if (code == 235) return true;
            if (code != 334) refuse(text);
            return false;
        });
    }
    m_connected = true;
}

void CSmtp::Disconnect() {
    if (m_connected) Exchange("QUIT\r\n", Step::Quit);
    CSocket::Uninitialize();
}

void CSmtp::CheckLineBreaks() const {
    bool broken = HasLineBreak(m_senderEmail) || HasLineBreak(m_senderName) || HasLineBreak(m_subject) ||
                  HasLineBreak(m_replyTo);
    for (const std::vector<Recipient>* list : {&m_to, &m_cc, &m_bcc})
        for (const Recipient& recipient : *list)
            broken = broken || HasLineBreak(recipient.email) || HasLineBreak(recipient.name);
    // A line break there would let the text end its command or header line and start
    // another: a recipient the caller never added, or a forged header.
    if (broken) throw CNotificationException("Line break in an address, a name or the subject", 0);
}

std::string CSmtp::MessageHeader() const {
    auto join = [](const std::vector<Recipient>& list) {
        std::string text;
        for (const Recipient& recipient : list) {
            if (!text.empty()) text += ",";
            text += recipient.name + "<" + recipient.email + ">";
        }
        return text;
    };
    std::string header = "DATE: " + Postrel::HeaderDate(std::time(nullptr)) + "\r\n";
    if (!m_senderEmail.empty())
        header += "From: " + (m_senderName.empty() ? std::string() : m_senderName + " ") + "<" +
                  m_senderEmail + ">\r\n";
    header += "To: " + join(m_to) + "\r\n";
    if (!m_cc.empty()) header += "Cc: " + join(m_cc) + "\r\n";
    header += "Subject: " + m_subject + "\r\n";
    if (!m_replyTo.empty()) header += "Reply-To: " + m_replyTo + "\r\n";
    header += "MIME-Version: 1.0\r\nContent-type: text/plain; charset=US-ASCII\r\n";
    header += "\r\n";
    return header;
}

void CSmtp::Send() {
    CheckLineBreaks();
    Exchange("MAIL FROM: <" + m_senderEmail + ">\r\n", Step::MailFrom);
    for (const Recipient& recipient : m_to) Exchange("RCPT TO: <" + recipient.email + ">\r\n", Step::RcptTo);
    for (const std::vector<Recipient>* list : {&m_cc, &m_bcc})
        for (const Recipient& recipient : *list)
            Exchange("RCPT TO:<" + recipient.email + ">\r\n", Step::RcptTo);
    Exchange("DATA\r\n", Step::Data);
    const std::string header = MessageHeader();
    if (header.empty()) throw CNotificationException("Error creating message header.", 0);
    SendText(header);
    // A body line that is a lone "." would end the data early and the rest would reach the
    // server as commands; the transparency doubling keeps the body whole.
    SendText(Postrel::DotStuff(m_messageBody));
    Exchange("\r\n.\r\n", Step::EndOfData);
}
