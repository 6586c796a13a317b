// CNotificationException: an SMTP exchange of the mail client failed. The message is a
// fixed text naming the failure or the server's reply text; the error code is the
// server's reply code where one was judged, otherwise 0.
//
// Thread-safety: a value type, as CException.
#pragma once

#include "mail/PostrelApi.h"

class POSTREL_API CNotificationException : public KorvaneCommon::CException {
public:
    using KorvaneCommon::CException::CException;
    // Defined in the library so that the class has one exported home there.
    ~CNotificationException() override;
    CNotificationException(const CNotificationException&) = default;
    CNotificationException& operator=(const CNotificationException&) = default;
};
