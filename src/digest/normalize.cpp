// The digest normaliser: one left-to-right pass that writes the digest over
// the statement's own bytes.
//
// Layout of a call. Every call (the statement itself, each subquery, each
// statement after a `;`) is a Frame on an explicit stack, so that deeply
// nested input cannot exhaust the thread's stack. A frame reads its input
// from `rb` onwards and writes its digest from `wb` onwards, with wb <= rb:
// a nested call writes directly behind its caller's digest, so appending its
// result costs nothing. Because the write position never overtakes the read
// position, no second buffer is needed.
//
// All lengths the rules compare against the window (E) are lengths of the
// frame's own digest (w - wb); positions the collapsing rules keep are
// relative to wb as well. Read positions (r, E, A, end) are absolute.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "digest/digest.h"
#include "digest/internal.h"

namespace zi::digest {
namespace {

using namespace internal;

enum class Resume : uint8_t { kStart, kSubWord, kSubIn, kStatement };
enum class Act : uint8_t { kNext, kEnd, kCall, kStop };
enum class Marker : uint8_t { kNone, kSelect, kUpdate };

struct Frame {
  size_t rb = 0, wb = 0, r = 0, w = 0, end = 0, E = 0, A = 0;
  size_t e_rel = 0, a_rel = 0;
  uint32_t flags = 0;
  bool subquery = false;
  bool truncated = false, stop = false, ended_at_paren = false;
  int depth = 0;
  Resume resume = Resume::kStart;

  // Repeated-group bookkeeping: digest lengths after each `(` and `)`.
  std::vector<int64_t> open, close;
  bool close_monotonic = true;

  // Column collapsing.
  bool sel_forced = false, sel_gated = false, upd_forced = false, upd_gated = false;
  bool ins_forced = false, ins_gated = false, tables = false, any_collapse = false;
  int64_t sel_marker = -1, from_pos = -1, upd_marker = -1, where_pos = -1, ins_marker = -1;
  int sel_depth = 0, set_depth = 0;
  bool explain_seen = false, set_seen = false;
  Marker stmt = Marker::kNone;

  // Table collapsing. Names are copied, since the digest moves under them.
  bool select_seen = false, expecting_table = false, table_dots = false;
  int64_t tables_start = -1, clause_start = -1;
  std::string table_arena;
  std::vector<std::pair<uint32_t, uint32_t>> table_names;

  void Reset() {
    truncated = stop = ended_at_paren = false;
    depth = 0;
    resume = Resume::kStart;
    open.clear();
    close.clear();
    close_monotonic = true;
    ResetMarkers();
    select_seen = expecting_table = table_dots = false;
    tables_start = clause_start = -1;
    table_arena.clear();
    table_names.clear();
  }
  void ResetMarkers() {
    sel_marker = from_pos = upd_marker = where_pos = ins_marker = -1;
    sel_depth = set_depth = 0;
    explain_seen = set_seen = false;
    stmt = Marker::kNone;
  }
};

struct ChildResult {
  size_t r = 0;
  size_t len = 0;
  bool ended_at_paren = false, truncated = false, stop = false;
};

struct Pending {
  size_t rb = 0, wb = 0, end = 0;
  uint32_t flags = 0;
  bool subquery = false;
};

size_t MatchPrefix(const RE2& re, const char* text, size_t len) {
  re2::StringPiece in(text, len);
  re2::StringPiece m;
  if (!re.Match(in, 0, len, RE2::ANCHOR_START, &m, 1)) return 0;
  return m.size();
}

bool EqualsFold(const char* p, size_t len, std::string_view lower) {
  if (len != lower.size()) return false;
  for (size_t i = 0; i < len; ++i)
    if (ToLower(static_cast<unsigned char>(p[i])) != lower[i]) return false;
  return true;
}

// What the main scan does with a byte, before looking further.
enum Kind : uint8_t {
  kOther,
  kWs,
  kSlash,
  kStar,
  kDash,
  kBitStr,
  kQuote,
  kBracket,
  kDquote,
  kNum,
  kWord,
  kDot,
  kSemi
};
struct KindTable {
  std::array<uint8_t, 256> k{};
  constexpr KindTable() {
    for (int c = 0; c <= 0x20; ++c) k[c] = kWs;
    k[0xA0] = kWs;
    for (int c = 'a'; c <= 'z'; ++c) k[c] = kWord;
    for (int c = 'A'; c <= 'Z'; ++c) k[c] = kWord;
    for (int c = '0'; c <= '9'; ++c) k[c] = kNum;
    k['x'] = k['X'] = k['b'] = k['B'] = kBitStr;
    k['/'] = kSlash;
    k['*'] = kStar;
    k['-'] = kDash;
    k['+'] = kNum;
    k['\''] = kQuote;
    k['['] = kBracket;
    k['"'] = kDquote;
    k['.'] = kDot;
    k[';'] = kSemi;
  }
};
constexpr KindTable kKinds{};

// Bytes of a VALUES list: inside a group all but a few only count as
// blank or not.
enum : uint8_t { kValueFilled, kValueBlank, kValueSpecial };
struct ValueByteTable {
  std::array<uint8_t, 256> k{};
  constexpr ValueByteTable() {
    for (int c = 0; c <= 0x20; ++c) k[c] = kValueBlank;
    k[0xA0] = kValueBlank;
    for (char c : {'\'', '(', ')', ',', '/', '"'}) k[static_cast<unsigned char>(c)] = kValueSpecial;
  }
};
constexpr ValueByteTable kValueBytes{};

// A byte inside a word: its digest byte (letters lower-cased, `_` and `$`
// kept), kFoldDigit for a digit, kFoldEnd for a byte that ends the word.
inline constexpr uint8_t kFoldEnd = 0, kFoldDigit = 1;
struct FoldTable {
  std::array<uint8_t, 256> t{};
  constexpr FoldTable() {
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c + 32);
    for (int c = '0'; c <= '9'; ++c) t[c] = kFoldDigit;
    t['_'] = '_';
    t['$'] = '$';
  }
};
constexpr FoldTable kFold{};

#if defined(__SSE2__)
// Writes the first n (<= 16) bytes of `v` at dst and leaves the rest of the
// sixteen as they are: the word and name copies write behind their read
// position, so the bytes past the run may be input not yet read. The mask
// comes from a sliding window over sixteen 0xFF then sixteen 0x00 bytes.
inline void StoreFirst(char* dst, __m128i v, size_t n) {
  static constexpr unsigned char kOnesThenZeros[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                       0xFF, 0xFF, 0xFF, 0xFF};
  __m128i* const d = reinterpret_cast<__m128i*>(dst);
  const __m128i take = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kOnesThenZeros + 16 - n));
  _mm_storeu_si128(
      d, _mm_or_si128(_mm_and_si128(take, v), _mm_andnot_si128(take, _mm_loadu_si128(d))));
}
#endif

class Normalizer {
 public:
  Normalizer(char* buf, const Settings& settings, std::vector<Tag>& tags, std::string* comments,
             std::string_view sep, std::string_view split, std::vector<Frame>& pool)
      : b_(buf),
        s_(settings),
        tags_(tags),
        comments_(comments),
        sep_(sep),
        split_(split),
        pool_(pool) {}

  // Digests buf[0, len); returns the digest length.
  size_t Run(size_t len, uint32_t flags, bool* truncated, std::string* verb) {
    verb_ = verb;
    size_ = len;
    if (pool_.empty()) pool_.emplace_back();
    Init(pool_[0], Pending{0, 0, len, flags, false});
    top_ = 0;
    ChildResult child;
    bool has_child = false;
    for (;;) {
      Act a = Step(pool_[top_], has_child ? &child : nullptr);
      if (a == Act::kCall) {
        if (pool_.size() <= top_ + 1) pool_.emplace_back();
        ++top_;
        Init(pool_[top_], pending_);
        has_child = false;
        continue;
      }
      const Frame& done = pool_[top_];
      if (top_ == 0) {
        *truncated = done.truncated;
        return done.w - done.wb;
      }
      child = ChildResult{done.r, done.w - done.wb, done.ended_at_paren, done.truncated, done.stop};
      has_child = true;
      --top_;
    }
  }

 private:
  // ---- small helpers ------------------------------------------------------

  size_t N(const Frame& f) const { return f.w - f.wb; }
  int Last(const Frame& f) const {
    return f.w > f.wb ? static_cast<unsigned char>(b_[f.w - 1]) : -1;
  }
  void Put(Frame& f, char c) { b_[f.w++] = c; }
  bool EndsWith(const Frame& f, std::string_view t) const {
    size_t n = N(f);
    return n >= t.size() && std::memcmp(b_ + f.w - t.size(), t.data(), t.size()) == 0;
  }
  std::string_view Digest(const Frame& f) const { return {b_ + f.wb, N(f)}; }
  void SkipSpace(Frame& f, size_t limit) {
    size_t r = f.r;  // a local: loads through the buffer could alias f.r
    while (r < limit && IsSpace(static_cast<unsigned char>(b_[r]))) ++r;
    f.r = r;
  }

  void Init(Frame& f, const Pending& p) {
    f.Reset();
    f.rb = f.r = p.rb;
    f.wb = f.w = p.wb;
    f.end = p.end;
    f.flags = p.flags;
    f.subquery = p.subquery;
  }

  // ---- call frame ---------------------------------------------------------

  Act Step(Frame& f, const ChildResult* child) {
    Act a = Act::kEnd;
    switch (f.resume) {
      case Resume::kStart:
        a = Begin(f) ? Scan(f) : Act::kEnd;
        break;
      case Resume::kSubWord:
        a = AfterSubWord(f, *child);
        if (a == Act::kNext) a = Scan(f);
        break;
      case Resume::kSubIn:
        a = AfterSubIn(f, *child);
        if (a == Act::kNext) a = Scan(f);
        break;
      case Resume::kStatement:
        // The following statement read the rest of the buffer.
        f.r = ResumeAt(f, *child);
        f.w += child->len;
        f.truncated |= child->truncated;
        f.stop |= child->stop;
        a = Act::kEnd;
        break;
    }
    if (a == Act::kCall) return a;
    if (a == Act::kStop) {
      // Insert columns collapsed: the call ends as it stands.
      if (top_ == 0) *verb_ = GetVerb(Digest(f));
      f.stop = true;
      f.truncated = false;
    } else {
      Finish(f);
    }
    return Act::kEnd;
  }

  bool Begin(Frame& f) {
    const size_t len = f.end - f.rb;
    const size_t m = static_cast<size_t>(s_.max_digest_length);
    if (len <= m) {
      f.e_rel = f.a_rel = len;
    } else {
      f.end = f.rb + std::min(len, m + 63);
      f.a_rel = f.end - f.rb;
      f.e_rel = m;
      f.truncated = true;
    }
    // Nested calls read a part of the text the outermost call has already
    // normalised and searched, so they inherit its trigger flags unchanged.
    if (top_ == 0 && !s_.trigger_words.empty()) {
      size_t nl = NormalizeTriggerText(b_ + f.rb, f.end - f.rb);
      f.end = f.rb + nl;
      f.e_rel = std::min(f.e_rel, nl);
      f.a_rel = std::min(f.a_rel, nl);
      std::string_view text(b_ + f.rb, nl);
      for (const auto& word : s_.trigger_words) {
        if (text.find(word) != std::string_view::npos) {
          f.flags |= s_.trigger_flags;
          break;
        }
      }
    }
    f.E = f.rb + f.e_rel;
    f.A = f.rb + f.a_rel;
    f.sel_forced = f.flags & CollapseSelectColumns;
    f.sel_gated = !f.sel_forced && s_.select_re != nullptr;
    f.upd_forced = f.flags & CollapseUpdateColumns;
    f.upd_gated = !f.upd_forced && s_.update_re != nullptr;
    f.ins_forced = f.flags & CollapseInsertColumns;
    f.ins_gated = !f.ins_forced && s_.insert_re != nullptr;
    f.tables = f.flags & CollapseTables;
    f.any_collapse = f.sel_forced || f.sel_gated || f.upd_forced || f.upd_gated || f.ins_forced ||
                     f.ins_gated || f.tables;
    SkipSpace(f, f.end);
    return len > 0;
  }

  void Finish(Frame& f) {
    if (f.tables && f.tables_start >= 0) CollapseTableList(f);
    if (f.any_collapse) StatementEnd(f, static_cast<int64_t>(f.e_rel));
    while (f.w > f.wb && (b_[f.w - 1] == ' ' || b_[f.w - 1] == ';')) --f.w;
    if (f.subquery) return;
    if (top_ == 0) *verb_ = GetVerb(Digest(f));
    if (!s_.stop_words.empty()) {
      std::string_view d = Digest(f);
      size_t cut = d.size();
      for (const auto& sw : s_.stop_words) {
        size_t pos = d.find(sw);
        if (pos != std::string_view::npos && pos < cut) cut = pos + sw.size();
      }
      f.w = f.wb + cut;
    }
  }

  // ---- main scan ----------------------------------------------------------

  // At white space in the scan: at most one space is written.
  [[gnu::always_inline]] void Blank(Frame& f, size_t end) {
    if (f.w > f.wb && b_[f.w - 1] != ' ') Put(f, ' ');
    size_t r = f.r + 1;
    while (r < end && IsSpace(static_cast<unsigned char>(b_[r]))) ++r;
    f.r = r;
  }

  Act Scan(Frame& f) {
    const bool brackets = f.flags & BracketNames;
    const bool quoted = f.flags & QuotedNames;
    const size_t E = f.E, end = f.end;  // fixed for the whole scan
    const char* const b = b_;           // a local: stores through the buffer could alias b_
    while (f.r < E) {
      const unsigned char c = static_cast<unsigned char>(b[f.r]);
      const uint8_t kind = kKinds.k[c];
      // Words and the white space between them are most of any statement:
      // they are tested first, with branches that follow the text's
      // rhythm, before the jump table takes the rest.
      if (kind == kWord) [[likely]] {
        const Act a = Word(f);
        if (a != Act::kNext) return a;
        // White space mostly follows a word: taken here, as the next round
        // would, but on a branch that predicts well.
        if (f.r < E && IsSpace(static_cast<unsigned char>(b[f.r]))) Blank(f, end);
        continue;
      }
      if (kind == kWs) {
        Blank(f, end);
        continue;
      }
      const bool has_next = f.r + 1 < end;
      const unsigned char next = has_next ? static_cast<unsigned char>(b_[f.r + 1]) : 0;
      Act a = Act::kNext;
      switch (kind) {
        case kSlash:
          if (has_next && next == '*') {
            if (f.r + 2 >= f.E) return Act::kEnd;
            if (BlockComment(f) && f.w > f.wb && b_[f.w - 1] != ' ') Put(f, ' ');
            continue;
          }
          break;
        case kStar:
          if (has_next && next == '/') {
            Put(f, '*');
            Put(f, '/');
            f.r += 2;
            continue;
          }
          break;
        case kDash:
          if (has_next && next == '-' &&
              (brackets || (f.r + 2 < f.end && IsSpace(static_cast<unsigned char>(b_[f.r + 2]))))) {
            if (f.r + 2 >= f.E) return Act::kEnd;
            const void* lf = std::memchr(b_ + f.r + 2, '\n', f.end - (f.r + 2));
            if (lf == nullptr) {
              f.r = f.end;
              return Act::kEnd;
            }
            f.r = static_cast<const char*>(lf) - b_ + 1;
            SkipSpace(f, f.end);
            continue;
          }
          if (Number(f, c)) continue;
          break;
        case kBitStr:
          if (has_next && next == '\'') {
            f.r = SkipString(f, f.r + 1, '\'', 0);
            Put(f, '?');
            continue;
          }
          a = Word(f);
          if (a != Act::kNext) return a;
          continue;
        case kQuote:
          f.r = SkipString(f, f.r, '\'', 0);
          Put(f, '?');
          continue;
        case kBracket:
          if (brackets) {
            CopyObjectName(f);
            continue;
          }
          break;
        case kDquote:
          if (quoted) {
            CopyObjectName(f);
            continue;
          }
          break;
        case kNum:
          if (Number(f, c)) continue;
          if (c == '+') break;
          a = Word(f);
          if (a != Act::kNext) return a;
          continue;
        case kDot:
          if (Number(f, c)) continue;
          if (Last(f) == ' ') {
            b_[f.w - 1] = '.';
          } else {
            Put(f, '.');
          }
          ++f.r;
          SkipSpace(f, f.end);
          continue;
        case kSemi:
          return Semicolon(f);
        default:
          break;
      }
      Put(f, static_cast<char>(c));
      ++f.r;
      a = AfterOther(f, c);
      if (a != Act::kNext) return a;
    }
    return Act::kEnd;
  }

  // The number rule at f.r (c is its first byte); false when no number starts here.
  bool Number(Frame& f, unsigned char c) {
    size_t num_end = 0;
    bool sign = false;
    if (!NumberAt(f, f.r, &num_end, &sign)) return false;
    if (sign) {
      int last = Last(f);
      bool operand = last == '?' || last == '_' || (last >= 0 && IsLower(last)) ||
                     (last == ' ' && N(f) >= 2 && b_[f.w - 2] == '?');
      if (operand) Put(f, static_cast<char>(c));
    }
    if (N(f) < f.e_rel) Put(f, '?');
    f.r = num_end;
    return true;
  }

  // Rule for bytes copied as they are; `c` has been written.
  Act AfterOther(Frame& f, unsigned char c) {
    switch (c) {
      case '(':
        return OpenParen(f);
      case ')':
        if (f.w - f.wb >= 2 && b_[f.w - 2] == ' ') {
          b_[f.w - 2] = ')';
          --f.w;
        }
        if (f.subquery && f.depth == 0) {
          --f.w;
          f.ended_at_paren = true;
          return Act::kEnd;
        }
        --f.depth;
        RepeatedGroups(f);
        return Act::kNext;
      case '!':
      case ':':
        if (!(f.r < f.end && b_[f.r] == '=')) return Act::kNext;
        [[fallthrough]];
      case '<':
      case '=':
      case '>':
        if (f.w - f.wb >= 2 && b_[f.w - 2] == ' ') {
          b_[f.w - 2] = static_cast<char>(c);
          --f.w;
        }
        SkipSpace(f, f.end);
        return Act::kNext;
      default:
        return Act::kNext;
    }
  }

  // The first `q` in [from, to), or `to`. Most literals are short: the
  // first sixteen bytes are searched in place before calling memchr.
  size_t Find(size_t from, size_t to, char q) const {
    if (from >= to) return to;
#if defined(__SSE2__)
    if (from + 16 <= size_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_ + from));
      const unsigned m =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(q))));
      if (m != 0) return std::min(from + static_cast<size_t>(std::countr_zero(m)), to);
      from += 16;
      if (from >= to) return to;
    }
#endif
    const void* hit = std::memchr(b_ + from, q, to - from);
    return hit == nullptr ? to : static_cast<size_t>(static_cast<const char*>(hit) - b_);
  }

  // The end of the run of decimal digits from p, at most `limit`. Numbers
  // in lists have a few digits each: one compare of sixteen bytes finds the
  // end where a byte loop would mispredict its exit.
  size_t DigitsEnd(size_t p, size_t limit) const {
    if (p >= limit) return p;
#if defined(__SSE2__)
    if (p + 16 <= size_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_ + p));
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                          _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
      const size_t n =
          static_cast<size_t>(std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(digit))));
      if (n < 16 || p + 16 >= limit) return std::min(p + n, limit);
      p += 16;
    }
#endif
    while (p < limit && IsDigit(static_cast<unsigned char>(b_[p]))) ++p;
    return p;
  }

  // A string literal opening at `pos` with quote q (and, for "..", the
  // alternate quote that may continue it). Returns the offset after it.
  size_t SkipString(const Frame& f, size_t pos, char q, char alt, bool* terminated = nullptr) {
    size_t i = pos + 1;
    for (;;) {
      const size_t j = Find(i, f.end, q);
      if (j == f.end) {
        if (terminated) *terminated = false;
        return f.end;
      }
      size_t bs = 0;
      while (j - bs > pos && b_[j - 1 - bs] == '\\') ++bs;
      if (bs % 2 == 1) {
        i = j + 1;
        continue;
      }
      size_t t = j + 1;
      while (t < f.end && IsSpace(static_cast<unsigned char>(b_[t]))) ++t;
      if (t < f.end && (b_[t] == q || (alt != 0 && b_[t] == alt))) {
        if (b_[t] == alt) std::swap(q, alt);
        i = t + 1;
        continue;
      }
      if (terminated) *terminated = true;
      return j + 1;
    }
  }

  // A number literal at p: sign, 0x/0b hex, or decimal with fraction and
  // exponent, not followed by a word character.
  bool NumberAt(const Frame& f, size_t p, size_t* out_end, bool* has_sign) const {
    const size_t end = f.end;
    bool sign = false;
    if (b_[p] == '+' || b_[p] == '-') {
      sign = true;
      ++p;
    }
    if (p >= end) return false;
    if (b_[p] == '0' && p + 1 < end && (b_[p + 1] == 'x' || b_[p + 1] == 'b')) {
      p += 2;
      while (p < end && IsHex(static_cast<unsigned char>(b_[p]))) ++p;
    } else {
      size_t digits = 0;
      while (p < end && IsDigit(static_cast<unsigned char>(b_[p]))) ++p, ++digits;
      if (p < end && b_[p] == '.') {
        if (digits == 0) {
          int last = Last(f);
          if (last == '?' || (last >= 0 && IsWordChar(static_cast<unsigned char>(last))))
            return false;
        }
        ++p;
        while (p < end && IsDigit(static_cast<unsigned char>(b_[p]))) ++p, ++digits;
      }
      if (digits == 0) return false;
      if (p < end && (b_[p] == 'e' || b_[p] == 'E')) {
        ++p;
        if (p < end && (b_[p] == '+' || b_[p] == '-')) ++p;
        while (p < end && IsDigit(static_cast<unsigned char>(b_[p]))) ++p;
      }
    }
    if (p < end && IsWordChar(static_cast<unsigned char>(b_[p]))) return false;
    *out_end = p;
    *has_sign = sign;
    return true;
  }

  // Hex letters from p (before limit) followed by a digit.
  bool HexLettersThenDigit(size_t p, size_t limit) const {
    while (p < limit && Is(static_cast<unsigned char>(b_[p]), kHexLetter)) ++p;
    return p < limit && IsDigit(static_cast<unsigned char>(b_[p]));
  }

  bool StartsRun(const Frame& f, unsigned char c, unsigned char prev, size_t p,
                 size_t limit) const {
    if (IsDigit(c)) return true;
    return !(f.flags & PlainDigitsInNames) && Is(c, kHexLetter) && prev == '_' &&
           HexLettersThenDigit(p, limit);
  }

  // A numeric run at f.r, written as one `?`. Trailing hex digits and `?`
  // already written at or after `kbase` join the run. Returns the run's
  // last input byte.
  unsigned char NumericRun(const Frame& f, size_t& r_io, size_t& w_io, size_t kbase, bool decimal,
                           size_t limit) {
    const char* const b = b_;
    size_t r = r_io, w = w_io;
    const size_t start = r;
    if (decimal) {
      while (r < limit && IsDigit(static_cast<unsigned char>(b[r]))) ++r;
    } else {
      while (r < limit && IsHex(static_cast<unsigned char>(b[r]))) ++r;
    }
    const unsigned char last = static_cast<unsigned char>(b[r - 1]);
    if (!(f.flags & PlainDigitsInNames)) {
      size_t k = 0;
      while (w - k > kbase) {
        unsigned char d = static_cast<unsigned char>(b[w - 1 - k]);
        if (!IsHex(d) && d != '?') break;
        ++k;
      }
      if (k > 1 || r - start > 1) {
        w -= k;
      } else if (k == 1 && b[w - 1] == '?') {
        --w;
      }
    }
    b_[w++] = '?';
    r_io = r;
    w_io = w;
    return last;
  }

  // ---- words --------------------------------------------------------------

  // Inlined: a call per word costs more than most words take to copy.
  [[gnu::always_inline]] Act Word(Frame& f) {
    const size_t ws = f.w;
    const size_t word_r = f.r;
    if (protect_all_) {
      while (f.r < f.A) {
        unsigned char c = static_cast<unsigned char>(b_[f.r]);
        if (!(IsWordChar(c) || (c == '$' && f.r > word_r))) break;
        Put(f, ToLower(c));
        ++f.r;
      }
    } else {
      unsigned char prev = f.r > f.rb ? static_cast<unsigned char>(b_[f.r - 1]) : 0;
      if (protect_re_ != nullptr) {
        size_t m = MatchPrefix(*protect_re_, b_ + f.r, f.end - f.r);
        for (size_t i = 0; i < m; ++i) {
          prev = static_cast<unsigned char>(b_[f.r]);
          Put(f, ToLower(prev));
          ++f.r;
        }
      }
      // The hot loop keeps its positions in locals: stores through the
      // buffer could alias the frame, so the compiler would reload it.
      char* const b = b_;
      const size_t A = f.A;
      const bool hex_names = !(f.flags & PlainDigitsInNames);
      size_t r = f.r, w = f.w;
      while (r < A) {
#if defined(__SSE2__)
        if (r + 16 <= size_) {
          // Sixteen bytes at once: the run of letters, `_` and `$` is copied
          // lower-cased, then a digit after it opens a numeric run. Only
          // where a `_` in (or just before) the run could make hex letters
          // part of a numeric run does the byte loop below decide.
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + r));
          const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
          const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                               _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
          const unsigned under =
              static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
          const unsigned plain = static_cast<unsigned>(_mm_movemask_epi8(
                                     _mm_or_si128(letter, _mm_cmpeq_epi8(v, _mm_set1_epi8('$'))))) |
                                 under;
          const size_t n = std::min<size_t>(static_cast<size_t>(std::countr_one(plain)), A - r);
          const bool digit_next = r + n < A && IsDigit(static_cast<unsigned char>(b[r + n]));
          if (!digit_next || !hex_names || (prev != '_' && (under & ((1u << n) - 1)) == 0)) {
            if (n > 0) {
              prev = static_cast<unsigned char>(b[r + n - 1]);
              StoreFirst(b + w, _mm_or_si128(v, _mm_and_si128(letter, _mm_set1_epi8(0x20))), n);
              r += n;
              w += n;
            }
            if (n == 16) continue;
            if (!digit_next) break;
            prev = NumericRun(f, r, w, f.wb, !hex_names || r == word_r, A);
            continue;
          }
        }
#endif
        const unsigned char c = static_cast<unsigned char>(b[r]);
        const uint8_t out = kFold.t[c];
        if (out > kFoldDigit) [[likely]] {
          // Only a hex letter right after `_` can open a numeric run.
          if (prev != '_' || !hex_names || !Is(c, kHexLetter) || !HexLettersThenDigit(r, A))
              [[likely]] {
            b[w++] = static_cast<char>(out);
            prev = c;
            ++r;
            continue;
          }
        } else if (out == kFoldEnd) {
          break;
        }
        // A run that opens the word counts decimal digits only: 1abc is ?abc.
        prev = NumericRun(f, r, w, f.wb, !hex_names || (out == kFoldDigit && r == word_r), A);
      }
      f.r = r;
      f.w = w;
    }
    // A word crossing the window end goes, with the byte before it.
    if (N(f) > f.e_rel) {
      while (N(f) > 1) {
        unsigned char d = static_cast<unsigned char>(b_[--f.w]);
        if (!(IsLower(d) || d == '_' || d == '?')) break;
      }
    }
    // NULL comparisons and booleans; only words ending in l or e can match.
    if (N(f) >= 6 && EndsWithNullOrBoolean(f)) [[unlikely]]
      NullsAndBooleans(f);
    if (f.w < ws) return Act::kNext;
    std::string_view word(b_ + ws, f.w - ws);
    // Subquery: `(select`. A word seldom follows `(`: tested first, that
    // branch predicts well, where the word's length would not.
    if (ws > f.wb && b_[ws - 1] == '(' && word == "select") {
      if (f.tables && f.expecting_table) {
        f.table_dots = true;
        f.expecting_table = false;
      }
      f.w = ws;
      std::memcpy(b_ + word_r, "select", 6);
      f.r = word_r;
      pending_ = Pending{word_r, ws, f.end, f.flags, true};
      f.resume = Resume::kSubWord;
      return Act::kCall;
    }
    if (f.any_collapse) return WordHook(f, static_cast<int64_t>(ws - f.wb), word);
    return Act::kNext;
  }

  // The last four digest bytes are "null", "true" or "alse": one compare
  // each instead of a byte test that most words pass.
  bool EndsWithNullOrBoolean(const Frame& f) const {
    uint32_t tail;
    std::memcpy(&tail, b_ + f.w - 4, 4);
    auto word = [](const char(&t)[5]) {
      uint32_t v;
      std::memcpy(&v, t, 4);
      return v;
    };
    return tail == word("null") || tail == word("true") || tail == word("alse");
  }

  void NullsAndBooleans(Frame& f) {
    const size_t n = N(f);
    if (n >= 6 && EndsWith(f, "null") && !(n >= 9 && EndsWith(f, "is null")) &&
        !(n >= 13 && EndsWith(f, "is not null"))) {
      if (EndsWith(f, "=null") || EndsWith(f, "= null")) {
        f.w -= 3;
        b_[f.w - 1] = '?';
      }
    } else if (n >= 6 && EndsWith(f, "true")) {
      f.w -= 3;
      b_[f.w - 1] = '?';
    } else if (n >= 7 && EndsWith(f, "false")) {
      f.w -= 4;
      b_[f.w - 1] = '?';
    }
  }

  // Where the caller reads on after a nested call: after what the call read,
  // and never before the end of the digest it wrote (a collapse placeholder
  // may be longer than the text it replaced), so digest bytes are never
  // read back as input.
  size_t ResumeAt(const Frame& f, const ChildResult& c) const { return std::max(c.r, f.w + c.len); }

  Act AfterSubWord(Frame& f, const ChildResult& c) {
    const size_t resume_at = ResumeAt(f, c);
    f.truncated |= c.truncated;
    const size_t n = N(f);
    if (n + c.len <= f.e_rel) {
      f.w += c.len;
      if (c.ended_at_paren && N(f) < f.e_rel) {
        Put(f, ')');
        --f.depth;
        RepeatedGroups(f);
      }
    } else if (f.e_rel >= n) {
      // Keep the subquery's words that fit, up to its last space.
      size_t k = f.e_rel - n;
      for (size_t i = std::min(k, c.len - 1) + 1; i-- > 0;) {
        if (b_[f.w + i] == ' ') {
          f.w += i + 1;
          break;
        }
      }
    }
    f.r = resume_at;
    if (c.stop) {
      f.stop = true;
      return Act::kEnd;
    }
    return Act::kNext;
  }

  // ---- quoted names -------------------------------------------------------

  void CopyObjectName(Frame& f) {
    const char open = b_[f.r];
    const char close = open == '[' ? ']' : '"';
    bool terminated = false;
    const size_t name_end = SkipString(f, f.r, close, 0, &terminated);
    const size_t inner_end = terminated ? name_end - 1 : name_end;
    const size_t w0 = f.w;
    Put(f, open);
    size_t p = f.r + 1;
    size_t keep = f.w;  // what survives when the name overruns the window
    bool done = false;
    if (s_.protect_all) {
      done = true;
    } else if (s_.protect_re && inner_end > p) {
      size_t m = MatchPrefix(*s_.protect_re, b_ + p, inner_end - p);
      if (m == inner_end - p) {
        done = true;
      } else if (m > 0) {
        for (size_t i = 0; i < m; ++i) Put(f, ToLower(static_cast<unsigned char>(b_[p + i])));
        p += m;
        keep = f.w;
      }
    }
    if (done) {
      for (; p < name_end; ++p) Put(f, ToLower(static_cast<unsigned char>(b_[p])));
    } else {
      unsigned char prev = static_cast<unsigned char>(b_[p - 1]);
      // Positions in locals, as in Word: stores through the buffer could
      // alias the frame.
      char* const b = b_;
      size_t w = f.w;
      while (p < name_end) {
#if defined(__SSE2__)
        if (p + 16 <= size_ && prev != '_') {
          // Bytes that are neither digits nor `_` cannot start a numeric
          // run: sixteen at a time they are copied with A-Z lower-cased.
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
          const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                              _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
          const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                              _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
          const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(
                                    _mm_or_si128(digit, _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))))) |
                                (1u << 16);
          const size_t n =
              std::min<size_t>(static_cast<size_t>(std::countr_zero(stop)), name_end - p);
          if (n > 0) {
            prev = static_cast<unsigned char>(b[p + n - 1]);
            StoreFirst(b + w, _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))), n);
            p += n;
            w += n;
            continue;
          }
        }
#endif
        const unsigned char c = static_cast<unsigned char>(b[p]);
        if (StartsRun(f, c, prev, p, name_end)) {
          prev = NumericRun(f, p, w, w0, f.flags & PlainDigitsInNames, name_end);
          continue;
        }
        prev = c;
        b[w++] = ToLower(c);
        ++p;
      }
      f.w = w;
    }
    if (N(f) > f.e_rel) f.w = keep;
    f.r = name_end;
    if (f.tables && f.expecting_table && f.clause_start < 0) {
      AddTable(f, std::string_view(b_ + w0, f.w - w0));
    }
  }

  // ---- parentheses --------------------------------------------------------

  Act OpenParen(Frame& f) {
    f.open.push_back(static_cast<int64_t>(N(f)));
    if ((f.ins_forced || f.ins_gated) && f.ins_marker > 0) {
      if (f.ins_forced || InsertMatches(f)) {
        if (f.e_rel - N(f) >= 4) {
          std::memcpy(b_ + f.w, "...)", 4);
          f.w += 4;
        }
        return Act::kStop;
      }
    }
    const size_t n = N(f);
    auto before_not_word = [&](size_t suffix) {
      return n > suffix && !IsWordChar(static_cast<unsigned char>(b_[f.w - suffix - 1]));
    };
    if ((n >= 5 && EndsWith(f, "in(") && before_not_word(3)) ||
        (n >= 6 && EndsWith(f, "in (") && before_not_word(4))) {
      return InList(f);
    }
    // VALUES may open the digest; FIELD needs something before it.
    auto values_at = [&](size_t len) { return n == len || before_not_word(len); };
    if ((EndsWith(f, "value(") && values_at(6)) || (EndsWith(f, "values(") && values_at(7)) ||
        (EndsWith(f, "value (") && values_at(7)) || (EndsWith(f, "values (") && values_at(8)) ||
        (EndsWith(f, "field(") && n > 6) || (EndsWith(f, "field (") && n > 7)) {
      ValuesList(f);
      return Act::kNext;
    }
    ++f.depth;
    SkipSpace(f, f.end);
    return Act::kNext;
  }

  Act InList(Frame& f) {
    const bool brackets = f.flags & BracketNames;
    const bool quoted = f.flags & QuotedNames;
    bool only_names = true;
    for (;;) {
      SkipSpace(f, f.E);
      if (f.r >= f.E) break;
      const unsigned char c = static_cast<unsigned char>(b_[f.r]);
      if (c == '/' && f.r + 1 < f.end && b_[f.r + 1] == '*') {
        BlockComment(f);
        continue;
      }
      if (Is(c, kLetter)) {
        const size_t s = f.r;
        while (f.r < f.A && IsWordChar(static_cast<unsigned char>(b_[f.r]))) ++f.r;
        const size_t len = f.r - s;
        if (only_names && EqualsFold(b_ + s, len, "select")) {
          f.r = s;
          pending_ = Pending{s, f.w, f.end, f.flags, true};
          f.resume = Resume::kSubIn;
          return Act::kCall;
        }
        if (EqualsFold(b_ + s, len, "null")) {
          only_names = false;
          continue;
        }
        const size_t before = f.w;
        ShortForm(f, s, len);
        if (f.w > before && b_[f.w - 1] == '_') b_[f.w - 1] = '?';
        SkipSpace(f, f.E);
        if (f.r < f.E && b_[f.r] == ',') {
          Put(f, ',');
          ++f.r;
        }
        continue;
      }
      size_t num_end;
      bool has_sign;
      const bool sign = (c == '-' || c == '+') && f.r + 1 < f.end &&
                        IsDigit(static_cast<unsigned char>(b_[f.r + 1]));
      if (IsDigit(c) || sign) {
#if defined(__SSE2__)
        if (const size_t run = NumberItems(f.r, f.E); run > 0) {
          f.r += run;
          only_names = false;
          continue;
        }
#endif
        // Plain integers are most list items, signed or not: digits not
        // followed by a word byte or `.` need none of the other number rules.
        size_t p = DigitsEnd(f.r + 1, f.end);
        if (p + 1 < f.end && b_[p] == '.' && IsDigit(static_cast<unsigned char>(b_[p + 1]))) {
          // So are decimals: digits, `.`, digits.
          p = DigitsEnd(p + 2, f.end);
        }
        if (p < f.end && (b_[p] == '.' || IsWordChar(static_cast<unsigned char>(b_[p])))) {
          if (!NumberAt(f, f.r, &num_end, &has_sign)) {
            if (!sign) break;
            // A sign that opens no number is kept, as other operators are.
            Put(f, static_cast<char>(c));
            ++f.r;
            only_names = false;
            continue;
          }
          p = num_end;
        }
        f.r = p;
        if (p < f.E && b_[p] == ',') ++f.r;
      } else if ((c == '.' || c == '+' || c == '-') && NumberAt(f, f.r, &num_end, &has_sign)) {
        f.r = num_end;
      } else if (c == '\'' || (c == '"' && !quoted)) {
        f.r = SkipString(f, f.r, static_cast<char>(c), c == '"' ? '\'' : 0);
        // The separator is taken here rather than by the next round.
        if (f.r < f.E && b_[f.r] == ',') ++f.r;
      } else if ((c == '[' && brackets) || (c == '"' && quoted)) {
        CopyObjectName(f);
      } else if (c == '?' || c == ',') {
        ++f.r;
      } else if (Is(c, kValueOp)) {
        Put(f, static_cast<char>(c));
        ++f.r;
      } else {
        break;
      }
      only_names = false;
    }
    EndInList(f, only_names);
    return Act::kNext;
  }

#if defined(__SSE2__)
  // Most IN lists are numbers: from an item start at r, the length of the
  // run of items [+-]digits[.digits], separated by `,` and spaces, that the
  // item loop would skip without writing anything, taken sixteen bytes at a
  // time. The run ends after a separator, or before a `)` that follows its
  // last digit; 0 when no whole item fits in the sixteen bytes.
  size_t NumberItems(size_t r, size_t E) const {
    if (r + 17 > size_ || r >= E) return 0;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_ + r));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_ + r + 1));
    auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    auto digits = [](__m128i x) {
      return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                           _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    };
    auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const unsigned digit = mask(digits(v)), digit_next = mask(digits(next));
    const unsigned sep = mask(_mm_or_si128(eq(','), eq(' ')));
    // A sign or a point counts only where a digit follows it (and, for the
    // point, precedes it): anything else takes the item loop's other rules.
    const unsigned sign = mask(_mm_or_si128(eq('-'), eq('+'))) & digit_next;
    const unsigned dot = mask(eq('.')) & digit_next & (digit << 1);
    size_t n =
        std::min<size_t>(static_cast<size_t>(std::countr_one(digit | sep | sign | dot)), E - r);
    // A second point in one item (1.2.3) is left to the number rule.
    for (unsigned d = dot & ((1u << n) - 1); d != 0; d &= d - 1) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(d));
      const unsigned before = (dot | sep | sign) & ((1u << i) - 1);
      if (before != 0 && (dot >> (31 - std::countl_zero(before)) & 1u) != 0) {
        n = i;
        break;
      }
    }
    if (n == 0) return 0;
    if ((sep >> (n - 1) & 1u) != 0) return n;
    if ((digit >> (n - 1) & 1u) != 0 && r + n < E && b_[r + n] == ')') return n;
    // Otherwise the last item may go on past the run: back to its start.
    const unsigned seps = sep & ((1u << n) - 1);
    return seps == 0 ? 0 : static_cast<size_t>(32 - std::countl_zero(seps));
  }
#endif

  void EndInList(Frame& f, bool only_names) {
    if (!only_names && N(f) < f.e_rel && Last(f) == '(') Put(f, '?');
    if (f.r < f.E && b_[f.r] == ')') {
      Put(f, ')');
      ++f.r;
      RepeatedGroups(f);
    }
  }

  Act AfterSubIn(Frame& f, const ChildResult& c) {
    const size_t resume_at = ResumeAt(f, c);
    f.truncated |= c.truncated;
    if (N(f) + c.len <= f.e_rel) {
      f.w += c.len;
      // This `)` is ours, not the input's: it may only take the place of
      // input already read. A subquery that stopped short (at a lone "--",
      // say) leaves no room, and writing it anyway would overwrite the next
      // unread byte and let the digest grow past the input.
      if (N(f) < f.e_rel && f.w < resume_at) Put(f, ')');
    }
    f.r = resume_at;
    if (c.stop) {
      f.stop = true;
      return Act::kEnd;
    }
    EndInList(f, true);
    return Act::kNext;
  }

  // The shortened form of a word in an IN list: user1 -> user_, abc123 -> "".
  void ShortForm(Frame& f, size_t s, size_t len) {
    if (len == 0) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b_ + s);
    size_t d = len;
    for (size_t i = 0; i < len; ++i) {
      if (IsDigit(p[i])) {
        d = i;
        break;
      }
    }
    size_t t = len;
    while (t > 0 && (IsHex(p[t - 1]) || p[t - 1] == '_')) --t;
    size_t h = len;
    for (size_t i = t; i < len; ++i) {
      if (IsHex(p[i])) {
        h = i;
        break;
      }
    }
    if (d == 0 || (h == 0 && len > 3)) return;
    size_t cut;
    if (d == len) {
      cut = (h != len && h >= 1 && len - h >= 4) ? h : len;
    } else {
      cut = (h > 0 && h < d) ? h : d;
    }
    const bool underscore = cut < len && p[cut - 1] != '_';
    for (size_t i = 0; i < cut; ++i) Put(f, ToLower(p[i]));  // forward copy: w <= s
    if (underscore) Put(f, '_');
  }

  void ValuesList(Frame& f) {
    const bool quoted = f.flags & QuotedNames;
    const size_t E = f.E;
    int depth = 1;
    bool all_blank = true, comma_after = false;
    size_t r = f.r;  // a local: loads through the buffer could alias f.r
    while (r < E) {
      if (depth > 0) {
        // Inside a group most bytes only tell whether it is blank.
#if defined(__SSE2__)
        // Sixteen at a time up to the next special byte: the items between
        // them are short, and a byte loop mispredicts its exit once each.
        while (r + 16 <= size_ && r < E) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_ + r));
          auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
          const __m128i special = _mm_or_si128(
              _mm_or_si128(_mm_or_si128(eq('\''), eq('(')), _mm_or_si128(eq(')'), eq(','))),
              _mm_or_si128(eq('/'), eq('"')));
          // Blank: 0x00..0x20 (as signed bytes, -1 < c < 0x21) and 0xA0.
          const __m128i blank = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-1)),
                                                           _mm_cmplt_epi8(v, _mm_set1_epi8(0x21))),
                                             eq(static_cast<char>(0xA0)));
          const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(special)) | (1u << 16);
          const size_t n = std::min<size_t>(static_cast<size_t>(std::countr_zero(stop)), E - r);
          const unsigned filled =
              ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & ((1u << n) - 1);
          all_blank &= filled == 0;
          r += n;
          if (n < 16) break;
        }
#endif
        uint8_t k;
        while (r < E && (k = kValueBytes.k[static_cast<unsigned char>(b_[r])]) != kValueSpecial) {
          all_blank &= k == kValueBlank;
          ++r;
        }
        if (r >= E) break;
      }
      const unsigned char c = static_cast<unsigned char>(b_[r]);
      if (c == '\'') {
        r = SkipString(f, r, '\'', 0);
        all_blank = false;
      } else if (c == '(') {
        ++depth;
        comma_after = false;
        ++r;
      } else if (c == ')') {
        if (depth == 0) break;
        --depth;
        ++r;
      } else if (c == ',') {
        comma_after = depth == 0;
        ++r;
      } else if (c == '/') {
        if (r + 2 < E && b_[r + 1] == '*') {
          f.r = r;
          BlockComment(f);
          r = f.r;
        } else {
          ++r;
        }
      } else if (c == '"' && !quoted) {
        r = SkipString(f, r, '"', '\'');
        all_blank = false;
      } else if (depth > 0) {
        if (!IsSpace(c)) all_blank = false;
        ++r;
      } else if (Is(c, kTokenStart) || (c == '!' && r + 1 < f.end && b_[r + 1] == '=')) {
        break;
      } else {
        ++r;
      }
    }
    f.r = r;
    const bool space_before =
        IsSpace(static_cast<unsigned char>(b_[r - 1]));  // read before writing
    bool closed = false;
    if (N(f) < f.e_rel) {
      if (!all_blank) Put(f, '?');
      if (N(f) < f.e_rel) {
        Put(f, ')');
        closed = true;
        if (comma_after && f.r < f.E) Put(f, ',');
      }
    }
    if (f.r < f.E) {
      if (space_before) Put(f, ' ');
      if (closed) RepeatedGroups(f);
    }
  }

  // A parenthesised group repeated with the same separator in front is kept
  // at most twice: (?),(?),(?) -> (?),(?).
  void RepeatedGroups(Frame& f) {
    int64_t n = static_cast<int64_t>(N(f));
    auto& op = f.open;
    auto& cl = f.close;
    const int64_t diff = static_cast<int64_t>(op.size()) - static_cast<int64_t>(cl.size());
    for (int64_t j = static_cast<int64_t>(cl.size()) - 1; j >= 0 && j + diff >= 0; --j) {
      const int64_t c = cl[j];
      if (f.close_monotonic && 2 * c < n) break;  // every older one is smaller still
      const int64_t oi = j + diff;
      if (c > 0 && op[oi] > c && c + 1 < n && 2 * c >= n &&
          std::memcmp(b_ + f.wb + c, b_ + f.wb + 2 * c - n, n - c) == 0) {
        f.w = f.wb + c;
        n = c;
        cl.resize(j);
        op.resize(oi);
      }
    }
    if (!cl.empty() && n < cl.back()) f.close_monotonic = false;
    cl.push_back(n);
  }

  // ---- comments and statements ------------------------------------------

  // At "/*": tags, collection, then the comment and the white space after
  // it are skipped. Returns whether white space followed.
  bool BlockComment(Frame& f) {
    const size_t body = f.r + 2;
    const bool collect = (f.flags & CollectComments) && comments_ != nullptr;
    const char* close =
        body < f.end ? static_cast<const char*>(memmem(b_ + body, f.end - body, "*/", 2)) : nullptr;
    if (close == nullptr) {
      if (collect && f.end > body) Collect(std::string_view(b_ + body, f.end - body));
      f.r = f.end;
      return false;
    }
    const size_t ce = close - b_;
    std::string_view text(b_ + body, ce - body);
    if (collect && !text.empty()) Collect(text);
    if (text.size() > 2) ExtractTags(text, sep_, split_, s_, tags_);
    f.r = ce + 2;
    const size_t before = f.r;
    SkipSpace(f, f.end);
    return f.r > before;
  }

  void Collect(std::string_view body) {
    if (comments_->empty()) *comments_ = "/* ";
    comments_->append(body);
  }

  Act Semicolon(Frame& f) {
    if (f.any_collapse) StatementEnd(f, static_cast<int64_t>(f.r - f.rb));
    Put(f, ';');
    ++f.r;
    if (f.r >= f.end || (f.r + 1 == f.end && IsSpace(static_cast<unsigned char>(b_[f.r]))))
      return Act::kEnd;
    if (IsSpace(static_cast<unsigned char>(b_[f.r]))) {
      Put(f, ' ');
      ++f.r;
    }
    pending_ = Pending{f.r, f.w, f.end, f.flags, false};
    f.resume = Resume::kStatement;
    return Act::kCall;
  }

  // ---- clause collapsing --------------------------------------------------

  static bool Gate(bool forced, bool gated, const std::unique_ptr<RE2>& re, std::string_view text) {
    return forced || (gated && RE2::PartialMatch(text, *re));
  }

  // The insert expression runs over the digest so far followed by the
  // input not yet digested, up to the window end.
  bool InsertMatches(Frame& f) {
    const size_t n = N(f);
    const size_t tail = f.rb + n;
    if (f.wb == f.rb)
      return RE2::PartialMatch(std::string_view(b_ + f.wb, f.E - f.wb), *s_.insert_re);
    std::string& text = scratch_;
    text.assign(b_ + f.wb, n);
    if (tail < f.E) text.append(b_ + tail, f.E - tail);
    return RE2::PartialMatch(text, *s_.insert_re);
  }

  // Replaces digest bytes [from, to) by a text no longer than the span.
  // Positions are remembered while scanning and a later repeated-group cut
  // may have shortened the digest below them: then nothing is replaced.
  void Replace(Frame& f, int64_t from, int64_t to, std::string_view text) {
    char* base = b_ + f.wb;
    const size_t n = N(f);
    if (from < 0 || from > to || to > static_cast<int64_t>(n) ||
        static_cast<int64_t>(text.size()) > to - from) {
      return;
    }
    std::memmove(base + from + text.size(), base + to, n - to);
    std::memcpy(base + from, text.data(), text.size());
    f.w = f.wb + n - (to - from) + text.size();
  }

  void StatementEnd(Frame& f, int64_t p) {
    const std::string_view d = Digest(f);
    if (f.sel_marker > 0 && f.from_pos >= 0 && f.sel_marker < f.from_pos) {
      if (Gate(f.sel_forced, f.sel_gated, s_.select_re, d))
        Replace(f, f.sel_marker, f.from_pos, " <columns> ");
    } else if (f.upd_marker > 0 && f.where_pos >= 0 && f.upd_marker < f.where_pos) {
      if (Gate(f.upd_forced, f.upd_gated, s_.update_re, d))
        Replace(f, f.upd_marker, f.where_pos, " <columns> ");
    } else if (f.stmt != Marker::kNone && !f.ended_at_paren) {
      const bool sel = f.stmt == Marker::kSelect;
      const int64_t m = sel ? f.sel_marker : f.upd_marker;
      if (m > 0 && m <= static_cast<int64_t>(d.size()) &&
          (sel ? Gate(f.sel_forced, f.sel_gated, s_.select_re, d)
               : Gate(f.upd_forced, f.upd_gated, s_.update_re, d))) {
        if (p - m < 10) {
          f.w = f.wb + m;
        } else {
          std::memcpy(b_ + f.wb + m, " <columns>", 10);
          f.w = f.wb + m + 10;
        }
      }
    }
    f.ResetMarkers();
  }

  void AddTable(Frame& f, std::string_view name) {
    f.table_names.emplace_back(static_cast<uint32_t>(f.table_arena.size()),
                               static_cast<uint32_t>(name.size()));
    f.table_arena.append(name);
    f.expecting_table = false;
  }

  void CollapseTableList(Frame& f) {
    std::vector<std::string_view> names;
    names.reserve(f.table_names.size());
    for (auto [off, len] : f.table_names) names.emplace_back(f.table_arena.data() + off, len);
    std::sort(names.begin(), names.end());
    std::string& text = scratch_;
    text = " <tables: ";
    for (auto n : names) {
      text.append(n);
      text.append(", ");
    }
    if (f.table_dots) {
      text.append("...> ");
    } else {
      text[text.size() - 2] = '>';
    }
    const int64_t len = static_cast<int64_t>(text.size());
    if (f.clause_start >= 0) {
      if (len < f.clause_start - f.tables_start) Replace(f, f.tables_start, f.clause_start, text);
    } else if (len < static_cast<int64_t>(f.r - f.rb) - f.tables_start &&
               f.tables_start <= static_cast<int64_t>(N(f))) {
      std::memcpy(b_ + f.wb + f.tables_start, text.data(), text.size());
      f.w = f.wb + f.tables_start + text.size();
    }
  }

  // Column and table bookkeeping after a word; `ws` is where it starts.
  Act WordHook(Frame& f, int64_t ws, std::string_view word) {
    const int64_t we = ws + static_cast<int64_t>(word.size());
    if (f.tables && f.clause_start < 0) {
      if (f.expecting_table) {
        AddTable(f, word);
      } else if (!f.select_seen) {
        if (word == "select") f.select_seen = true;
      } else if (word == "from" || word == "join") {
        f.expecting_table = true;
        if (f.tables_start < 0) f.tables_start = we;
      } else if (f.tables_start >= 0 && (word == "where" || word == "limit" || word == "group" ||
                                         word == "order" || word == "having")) {
        f.clause_start = ws;
      }
    }
    if ((f.sel_forced || f.sel_gated) && f.sel_marker != 0 && f.from_pos < 0) {
      if (f.sel_marker < 0) {
        if (word == "select") {
          f.sel_marker = we;
          f.sel_depth = f.depth;
          f.ins_marker = 0;
          f.upd_marker = 0;
          f.stmt = Marker::kSelect;
        } else if (word == "explain") {
          f.ins_marker = 0;
          f.upd_marker = 0;
          f.explain_seen = true;
        } else if (!f.explain_seen) {
          f.sel_marker = 0;
        }
      } else if (word == "from" && f.depth == f.sel_depth) {
        if (ws - f.sel_marker < 12) {
          f.sel_marker = 0;
        } else {
          f.from_pos = ws;
        }
      }
    }
    if ((f.upd_forced || f.upd_gated) && f.upd_marker != 0 && f.where_pos < 0) {
      if (f.upd_marker < 0) {
        if (word == "update") {
          f.upd_marker = we;
          f.sel_marker = 0;
          f.ins_marker = 0;
          f.stmt = Marker::kUpdate;
        } else {
          f.upd_marker = 0;
        }
      } else if (!f.set_seen) {
        if (word == "set" && f.depth == 0) {
          f.upd_marker = we;
          f.set_depth = f.depth;
          f.set_seen = true;
        }
      } else if (word == "where" && f.depth == f.set_depth) {
        if (ws - f.upd_marker < 12) {
          f.upd_marker = 0;
        } else {
          f.where_pos = ws;
        }
      }
    }
    if ((f.ins_forced || f.ins_gated) && f.ins_marker != 0) {
      if (f.ins_marker < 0) {
        if (word == "insert" || word == "replace") {
          f.ins_marker = we;
          f.sel_marker = 0;
          f.upd_marker = 0;
        } else {
          f.ins_marker = 0;
        }
      } else if (word == "set") {
        if (f.ins_forced || InsertMatches(f)) {
          if (f.a_rel >= N(f) + 10) {
            std::memcpy(b_ + f.w, " <columns>", 10);
            f.w += 10;
          }
          return Act::kEnd;
        }
        f.ins_marker = 0;
      }
    }
    return Act::kNext;
  }

  char* b_;
  size_t size_ = 0;  // of the whole buffer: reads may look ahead up to it
  const Settings& s_;
  const bool protect_all_ = s_.protect_all;
  const RE2* const protect_re_ = s_.protect_re.get();
  std::vector<Tag>& tags_;
  std::string* comments_;
  std::string_view sep_, split_;
  std::vector<Frame>& pool_;
  size_t top_ = 0;
  Pending pending_;
  std::string* verb_ = nullptr;
  std::string scratch_;
};

// The separator (which = 0) or split (which = 1) bytes of a tag syntax, as
// DelimitersType::GetSeparator and GetSplit give them; returns their count.
size_t SyntaxBytes(const std::string& text, size_t which, char out[2]) {
  size_t n = 0;
  if (text.size() > which) out[n++] = text[which];
  if (text.size() == 4 && text[which + 2] != text[which]) out[n++] = text[which + 2];
  return n;
}

// Bytes above 0x7E become spaces. Sixteen at a time: as signed bytes those
// are the negative ones and 0x7F.
void SpaceHighBytes(char* q, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    auto block = [q](size_t at) {
      __m128i* const p = reinterpret_cast<__m128i*>(q + at);
      const __m128i v = _mm_loadu_si128(p);
      const __m128i high = _mm_or_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
      if (_mm_movemask_epi8(high) != 0) {
        _mm_storeu_si128(
            p, _mm_or_si128(_mm_andnot_si128(high, v), _mm_and_si128(high, _mm_set1_epi8(' '))));
      }
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) block(i);
    // The rest as the last sixteen bytes, overlapping those before (a space
    // stays a space): a byte loop would mispredict its exit every time.
    if (i < n) block(n - 16);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) q[i] = static_cast<unsigned char>(q[i]) > 0x7E ? ' ' : q[i];
}

}  // namespace

Result Digest(std::string& query, uint32_t flags, const Settings& s,
              std::span<const std::string> delimiters, std::string* comments) {
  thread_local std::vector<Frame> pool;
  Result res;
  if (comments != nullptr) comments->clear();
  const size_t seen = std::min(query.size(), static_cast<size_t>(s.max_digest_length) + 63);
  SpaceHighBytes(query.data(), seen);
  // The tag syntax as separator and split bytes, without building strings.
  const std::string& syntax = !delimiters.empty() && !delimiters.front().empty()
                                  ? delimiters.front()
                                  : s.tag_delimiters.String();
  char sep[2], split[2];
  const size_t nsep = SyntaxBytes(syntax, 0, sep), nsplit = SyntaxBytes(syntax, 1, split);
  Normalizer nz(query.data(), s, res.tags, comments, std::string_view(sep, nsep),
                std::string_view(split, nsplit), pool);
  size_t len = nz.Run(query.size(), flags, &res.truncated, &res.verb);
  if (comments != nullptr && !comments->empty()) comments->append("*/");
  if (s.truncate_length > 0 && len > static_cast<size_t>(s.truncate_length)) {
    len = static_cast<size_t>(s.truncate_length);
    res.truncated = true;
  }
  res.digest = std::string_view(query.data(), len);
  return res;
}

std::string GetVerb(std::string_view d) {
  size_t i = 0;
  while (i < d.size()) {
    if (d.compare(i, 3, "/*!") == 0) {
      size_t close = d.find("*/", i + 3);
      if (close == std::string_view::npos) return {};
      i = close + 2;
    } else if (IsSpace(static_cast<unsigned char>(d[i])) || d[i] == '(') {
      ++i;
    } else {
      break;
    }
  }
  size_t j = i;
  if (j < d.size() && IsLower(static_cast<unsigned char>(d[j]))) {
    while (j < d.size() && (IsLower(static_cast<unsigned char>(d[j])) || d[j] == '_')) ++j;
    if (j < d.size() && static_cast<unsigned char>(d[j]) > 0x7E) return {};
  }
  return std::string(d.substr(i, j - i));
}

}  // namespace zi::digest
