/*
 * Gives the exception's destructor its defaulted out-of-line definition.
 */
#include "mail/CNotificationException.h"

CNotificationException::~CNotificationException() = default;
