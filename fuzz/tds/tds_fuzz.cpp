// Everything a server sends passes the packet reader, the token stream and
// the type codec. Invariants: no crash or sanitizer report, and every
// malformed response ends as a returned error (never a fault or exception).
// The first input byte picks the target: even = a whole response through the
// token processor (the rest split into packets at a position taken from the
// second byte), odd = one type-info + value through the codec.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tds/tokens.h"
#include "tds/types.h"
#include "unit/tds/fixture.h"

using namespace zi::tds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool codec = data[0] & 1;
  const size_t cut = data[1];
  testing::Bytes body(data + 2, data + size);
  if (!codec) {
    std::vector<size_t> cuts;
    if (!body.empty() && cut < body.size()) cuts.push_back(cut);
    testing::MemoryTransport t(testing::ReplySplit(body, cuts), 1 + cut % 64);
    Session s(&t, 4096);
    TokenProcessor tp(s);
    for (int items = 0; items < 100000; ++items) {
      auto item = tp.Next();
      if (!item || !item->has_value()) break;
    }
    return 0;
  }
  testing::MemoryTransport t(testing::Reply(body));
  PacketBuffer buf(&t, 4096);
  if (!buf.ReadNextPacket()) return 0;
  auto ti = ReadTypeInfo(buf);
  if (!ti) return 0;
  Value v;
  (void)ReadValue(buf, *ti, v);
  return 0;
}
