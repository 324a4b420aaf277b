// The one exception the library throws: vellitor::Error, with a code for
// code that wants to tell failures apart and a message that says exactly
// what failed (a session's start with the peer's address).
#pragma once

#include <stdexcept>
#include <string>

namespace vellitor {

// Left and Stopped are how a session ends when nothing went wrong: a
// session's calls throw them to end the game's code, but the server reports
// them to no error handler (see Error::failure()).
enum class ErrorCode {
    InvalidArgument,  // a call's arguments cannot be encoded; nothing was sent
    Listen,           // the address could not be bound or listened on
    Handshake,        // the peer sent something other than the greeting
    Timeout,          // the peer did not answer, or stopped reading, in time
    Closed,           // the peer closed the connection before it was a player (in its greeting)
    Protocol,         // the peer sent bytes that are not the reply asked for
    Io,               // any other socket failure
    Left,             // the player left: the client closed (or reset) the connection
    Stopped,          // the server stopped (stop(), or a drain's deadline) and closed the session
};

class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ErrorCode code() const { return code_; }
    // False when the session merely ended (Left, Stopped): nothing to log.
    bool failure() const { return code_ != ErrorCode::Left && code_ != ErrorCode::Stopped; }

private:
    ErrorCode code_;
};

}  // namespace vellitor
