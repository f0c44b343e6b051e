#pragma once
// What a child process would inherit: tests call these from any thread while
// a connection of the process under test is open, to show that a program
// started meanwhile (as helm or kubectl would be, through posix_spawn) does
// not hold that connection. Owns nothing; each call starts and reaps one
// child.

#include <string>
#include <string_view>
#include <vector>

namespace vl::testing {

// The "socket:[inode]" names of this process's descriptors whose peer is the
// IPv4 address `host_port` ("127.0.0.1:8080").
std::vector<std::string> SocketsConnectedTo(std::string_view host_port);

// The targets of the open descriptors of a child started now with
// posix_spawn ("pipe:[…]", "socket:[…]", "/dev/null", …), one per line.
std::string ChildDescriptors();

}  // namespace vl::testing
