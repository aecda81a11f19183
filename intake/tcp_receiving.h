#pragma once

#include "intake/listener_context.h"

namespace olvane::listener_internals {

// The loop of the one thread that reads every TCP connection the acceptor took, each as its bytes come:
// no thread and no buffer per connection, only what it has pending. Framing is a connection's own: a
// payload ends at a one-second pause (measured on the kernel's receive times where it gives them) or at
// the connection's end, and is handed over at a record boundary once 1 MiB is pending, each `<PRI>` record
// of it on its own. A hand-over that does not fit in the intake queue stays with its connection, which is
// not read until it is in (TCP flow control slows that sender), while the others are read on. Returns at
// shutdown, after handing over what every connection holds and closing them.
void read_tcp_connections(const ListenerContext& context);

} // namespace olvane::listener_internals
