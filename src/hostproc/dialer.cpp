#include "hostproc/dialer.h"

namespace zi::hostproc {

base::Result<std::unique_ptr<tds::NetConn>> NamespaceDialer::Dial(const tds::Context& ctx,
                                                                  std::string_view network,
                                                                  std::string_view address) {
  auto inside = namespaces_.EnterNetNamespace();
  if (!inside) return std::unexpected(inside.error());
  // A socket keeps the namespace it was created in, so the guard may return
  // the thread as soon as the dial is over.
  return inner_->Dial(ctx, network, address);
}

}  // namespace zi::hostproc
