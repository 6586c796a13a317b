// postrel-send: sends one plain-text message through an SMTP relay with libpostrel, for
// administrators checking that their relay accepts the notification mail of their hosts.
//
//   postrel-send [-u USER] [-p PASSWORD] [-n SENDER_NAME] SERVER PORT FROM TO SUBJECT BODY
//
// With -u the client logs in with AUTH LOGIN (the password from -p or, kept out of the
// process list, from the environment variable POSTREL_PASSWORD). BODY "-" reads the body
// from standard input. Exit status: 0 sent, 1 failed, 2 wrong usage.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "mail/CSmtp.h"

namespace {

// These are the tool's exit statuses; -h exits with kSent even though nothing is sent.
constexpr int kSent = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Printed to standard output for -h and to standard error for every usage error.
void Usage(std::ostream& out) {
    out << "usage: postrel-send [-u USER] [-p PASSWORD] [-n SENDER_NAME] SERVER PORT FROM TO SUBJECT BODY\n"
           "  SERVER       host name or IPv4 address of the SMTP relay\n"
           "  PORT         its TCP port, 1 to 65535 (25, or 587 for submission)\n"
           "  FROM, TO     sender and recipient addresses\n"
           "  BODY         the message text, or - to read it from standard input\n"
           "  -u USER      log in with AUTH LOGIN as USER\n"
           "  -p PASSWORD  its password (default: the environment variable POSTREL_PASSWORD)\n"
           "  -n NAME      display name of the sender\n";
}

// SMTP lines end in CRLF; a body typed or piped on Linux has bare line feeds.
std::string WithCrLf(const std::string& text) {
    // Reserves about one extra byte per 32 for the carriage returns that get inserted.
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR is added only before an LF that lacks one, so "a\nb\r\nc" becomes "a\r\nb\r\nc" and
        // existing CRLF pairs are not doubled. A lone CR is left as it is.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

// Strips trailing CR and LF from a message so that the printed error ends in exactly one newline.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string user;
    std::string password;
    std::string senderName;
    bool passwordGiven = false;
    int option;
    // getopt returns '?' for an unknown option or a missing option value, and the default case
    // treats that as wrong usage.
    while ((option = getopt(argc, argv, "u:p:n:h")) != -1) {
        switch (option) {
            case 'u':
                user = optarg;
                break;
            case 'p':
                password = optarg;
                passwordGiven = true;
                break;
            case 'n':
                senderName = optarg;
                break;
            case 'h':
                Usage(std::cout);
                return kSent;
            default:
                Usage(std::cerr);
                return kUsage;
        }
    }
    // Exactly six positional arguments must remain after the options; BODY counts even when it is
    // "-".
    if (argc - optind != 6) {
        std::cerr << "postrel-send: expected 6 arguments, got " << argc - optind << "\n";
        Usage(std::cerr);
        return kUsage;
    }
    const std::string server = argv[optind];
    const std::string portText = argv[optind + 1];
    const std::string from = argv[optind + 2];
    const std::string to = argv[optind + 3];
    const std::string subject = argv[optind + 4];
    std::string body = argv[optind + 5];

    char* end = nullptr;
    errno = 0;
    // Rejects empty text, trailing characters such as "25x", overflow, 0 and values above 65535.
    // portText itself is kept and used in the relay name shown in messages.
    const long port = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
        std::cerr << "postrel-send: PORT must be a number from 1 to 65535, not \"" << portText << "\"\n";
        return kUsage;
    }
    if (to.empty()) {
        std::cerr << "postrel-send: TO must not be empty\n";
        return kUsage;
    }
    // The environment is read only when -u is given without -p, and an empty -p still counts as
    // given. Without -u no password is used at all.
    if (!user.empty() && !passwordGiven) {
        const char* fromEnvironment = std::getenv("POSTREL_PASSWORD");
        if (fromEnvironment == nullptr) {
            std::cerr << "postrel-send: -u needs a password: give -p or set POSTREL_PASSWORD\n";
            return kUsage;
        }
        password = fromEnvironment;
    }
    // Standard input is read to its end before the conversion below, so piped text also gets CRLF
    // line endings.
    if (body == "-") body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    body = WithCrLf(body);

    const std::string relay = server + ":" + portText;
    // stage names the step in progress, so each catch below can report how far the session got.
    // Its first value covers the Initialize call.
    const char* stage = "starting the socket library";
    try {
        // The host program starts the socket library before making a mail client.
        KorvaneCommon::CSocket::Initialize();
        CSmtp smtp;
        smtp.SetSenderEmail(from.c_str());
        smtp.SetSenderName(senderName.c_str());
        smtp.AddRecipient(to.c_str(), "", CSmtp::RecipientTo);
        smtp.SetSubject(subject.c_str());
        smtp.SetMessageBody(body.c_str());
        if (!user.empty()) {
            smtp.SetAuthUser(user.c_str());
            smtp.SetAuthPwd(password.c_str());
        }
        stage = user.empty() ? "connecting (HELO)" : "connecting and logging in (EHLO, AUTH LOGIN)";
        smtp.Connect(server, static_cast<uint16_t>(port));
        stage = "sending the message";
        smtp.Send();
        stage = "closing the session (QUIT)";
        smtp.Disconnect();
    } catch (const CNotificationException& e) {
        std::cerr << "postrel-send: " << relay << ", " << stage << ": ";
        // With errorCode 0 the message is printed alone; otherwise it is shown as the server's
        // answer together with its code.
        if (e.errorCode() != 0)
            std::cerr << "the server answered " << e.errorCode() << ": " << Trimmed(e.message()) << "\n";
        else
            std::cerr << Trimmed(e.message()) << "\n";
        return kFailed;
    } catch (const KorvaneCommon::CSocketGetHostException& e) {
        std::cerr << "postrel-send: " << relay << ", " << stage << ": " << e.message()
                  << " (host name not found)\n";
        return kFailed;
    } catch (const KorvaneCommon::CSocketException& e) {
        std::cerr << "postrel-send: " << relay << ", " << stage << ": " << e.message();
        // A nonzero errorCode is passed to strerror and shown as an errno description.
        if (e.errorCode() != 0) std::cerr << " (" << std::strerror(e.errorCode()) << ")";
        std::cerr << "\n";
        return kFailed;
    }
    // Reached only when Connect, Send and Disconnect all returned without throwing.
    std::cout << "postrel-send: message from " << from << " to " << to << " accepted by " << relay << "\n";
    return kSent;
}
