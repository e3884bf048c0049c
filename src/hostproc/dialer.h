// A wire-client dialer whose sockets are created inside the joined network
// namespace, whatever thread dials: the database handle opens pooled
// connections lazily on the threads of its callers, and the connector may
// dial several addresses at once, so switching only the thread that opens
// the handle would leave later connections in the host namespace.
//
// Thread-safety: Dial may run on several threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "hostproc/netns.h"
#include "tds/net.h"

namespace zi::hostproc {

class NamespaceDialer : public tds::Dialer {
 public:
  // `namespaces` must outlive the dialer.
  NamespaceDialer(std::shared_ptr<tds::Dialer> inner, NetNamespaces& namespaces)
      : inner_(std::move(inner)), namespaces_(namespaces) {}

  // With a namespace joined, the inner dial runs on this thread inside it
  // and the thread returns afterwards; a failure to enter fails the dial
  // (rather than reaching a different server at the same address on the
  // host). With none joined, the inner dial unchanged.
  base::Result<std::unique_ptr<tds::NetConn>> Dial(const tds::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) override;

 private:
  std::shared_ptr<tds::Dialer> inner_;
  NetNamespaces& namespaces_;
};

}  // namespace zi::hostproc
