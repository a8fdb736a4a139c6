// Plain blocking sockets for the mock site: an owning descriptor, the input/
// output error of a connection, and writes that never raise SIGPIPE.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/socket.h"

namespace mo::mock {

struct IoError {
  enum class Kind {
    Socket,        // creating a socket
    Bind,          // binding the listener
    Listen,        // listening
    Address,       // reading the bound address back
    SocketOption,  // setting a socket option
    Read,          // a failed read, the receive time-out included
    Write,         // a failed write
    WriteZero,     // a write that accepted no bytes
    Thread,        // starting a thread
  };
  Kind kind = Kind::Read;
  int code = 0;  // errno of the failed call; 0 for WriteZero

  static IoError os(Kind kind, int code) { return IoError{kind, code}; }
  static IoError write_zero() { return IoError{Kind::WriteZero, 0}; }
  // "{operation} failed: {system text}", or "failed to write whole buffer".
  std::string display() const;
  bool timed_out() const;
};

// The descriptor owner is shared with the program's own loopback server.
using mo::Socket;

// Writes every byte, repeating partial writes and interrupted calls. A peer
// that went away is an error (EPIPE), never a signal.
Result<Unit, IoError> write_all(int fd, std::string_view bytes);

}  // namespace mo::mock
