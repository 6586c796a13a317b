// PostrelApi: what libpostrel shows to the programs that link it.
//
// The library is built with hidden visibility. The mail client (POSTREL_API classes), its
// socket base class and the exceptions it throws are the public interface; everything else
// compiled into the library (the system-call seam, the reply parser, the text encoders)
// stays private to it. The library's own sources are compiled with this header forced in
// first, so the socket and exception classes take default visibility wherever they are
// defined.
//
// Thread-safety: declarations only.
#pragma once

#define POSTREL_API __attribute__((visibility("default")))

#pragma GCC visibility push(default)
#include "common/CException.h"
#include "common/CSocket.h"
#include "common/SocketExceptions.h"
#pragma GCC visibility pop
