// CSmtp: sends one plain-text mail message through an SMTP server.
//
// A caller sets the sender, the recipients, the subject and the body, connects (greeting
// the server with HELO, or with EHLO and AUTH LOGIN when an authentication user is set),
// sends, and disconnects. CSmtp is the TCP socket of its connection: the socket is created
// by the constructor, so the socket library must already be started in the process, by the
// host program (KorvaneCommon::CSocket::Initialize) or by Init of an earlier CSmtp.
//
// Failures are thrown: CNotificationException for what the server refused or for a broken
// exchange, the socket exceptions of KorvaneCommon for connecting and sending. Nothing is
// retried or rolled back; after a failure the caller normally disconnects.
//
// Thread-safety: an object is used by one thread at a time. Init and Disconnect start and
// stop the process-wide socket library and must not run while another thread creates or
// uses a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mail/CNotificationException.h"
#include "mail/PostrelApi.h"

class POSTREL_API CSmtp : public KorvaneCommon::CSocket {
public:
    enum enRecipientType { RecipientTo = 0, RecipientCc = 1, RecipientBcc = 2 };

    // CSocketInitException "CSocket::CSocket(): failed to initialize socket descriptor."
    // when the socket library has not been started.
    CSmtp();
    ~CSmtp() override;

    // Starts the socket library; true, or a socket exception.
    bool Init();
    // Opens the connection (unless already connected) and greets the server, with
    // authentication when an authentication user is set.
    void Connect(const std::string& host, uint16_t port) override;
    // QUIT when connected; then stops the socket library, connected or not. The
    // connection itself closes when the object is destroyed.
    void Disconnect();
    bool isConnected() const { return m_connected; }

    // Each replaces one field with a copy of the text (a null pointer counts as empty).
    void SetSenderName(const char* text);
    void SetSenderEmail(const char* text);
    void SetReplyTo(const char* text);
    void SetSubject(const char* text);
    void SetMessageBody(const char* text);
    void SetAuthUser(const char* text);
    void SetAuthPwd(const char* text);

    // False, adding nothing, for an empty email. Otherwise true; the recipient is added to
    // the list of the type, and any other type adds nothing.
    bool AddRecipient(const char* email, const char* name, int type);

    // Sends the message in one mail transaction on the open connection.
    void Send();

private:
    struct Recipient {
        std::string email;
        std::string name;
    };
    // Steps that read the server's answer the common way, each with its expected code.
    enum class Step { Helo, MailFrom, RcptTo, Data, EndOfData, Quit };

    // The raw byte transfer of the base class, for the protocol's own use.
    using KorvaneCommon::CSocket::Send;

    // Sends one command (none when empty) and judges the server's reply for the step.
    void Exchange(const std::string& command, Step step);
    // Sends one command and hands each reply (code, text) to settles, which throws to
    // refuse it and answers true when it ends the step; ten attempts without that end it
    // too (a read with more bytes already waiting behind it is no attempt).
    void Converse(const std::string& command,
                  const std::function<bool(int32_t, const std::string&)>& settles);
    void SendText(const std::string& text);
    std::string MessageHeader() const;
    // Refuses, before anything is sent, texts that would break out of their line.
    void CheckLineBreaks() const;

    bool m_connected = false;
    // A fresh connection whose greeting has not been seen yet: the HELO step then takes
    // a first 220 reply as that greeting and reads on.
    bool m_greetingPending = false;
    // The bytes dropped before the last exchange ended inside a line.
    bool m_midLine = false;
    std::string m_senderEmail;
    std::string m_senderName;
    std::string m_subject;
    std::string m_messageBody;
    std::string m_replyTo;
    std::string m_authUser;
    std::string m_authPwd;
    std::vector<Recipient> m_to;
    std::vector<Recipient> m_cc;
    std::vector<Recipient> m_bcc;
};
