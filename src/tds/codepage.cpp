/*
 * Picks the code page a collation selects and turns text in that page into UTF-8. CodePageOf tries
 * the sort id and then the locale, and the number it returns is what AppendDecoded takes.
 * AppendDecoded gets its lookup table from TableFor, which has BuildTable fill it through iconv on
 * first use and then keeps it for the life of the process. The converter checks open descriptors
 * just to see whether they exist and leave the tables alone.
 */
#include "tds/codepage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tds/packet.h"

namespace zi::tds::cp {
namespace {

// Returns -1 for an id in none of the ranges, 0 among them, and CodePageOf then goes by the
// locale. Sort id 52, for example, gives 1252.
int CodePageOfSortId(uint8_t s) {
  if (s >= 30 && s <= 34) return 437;
  if ((s >= 40 && s <= 42) || s == 44 || s == 49 || (s >= 55 && s <= 61)) return 850;
  if ((s >= 50 && s <= 54) || (s >= 71 && s <= 75) || (s >= 183 && s <= 186) ||
      (s >= 210 && s <= 217))
    return 1252;
  if (s >= 80 && s <= 96) return 1250;
  if (s >= 104 && s <= 108) return 1251;
  if ((s >= 112 && s <= 114) || s == 121 || s == 124) return 1253;
  if (s >= 128 && s <= 130) return 1254;
  if (s >= 136 && s <= 138) return 1255;
  if (s >= 144 && s <= 146) return 1256;
  if (s >= 152 && s <= 160) return 1257;
  if (s == 192 || s == 193 || s == 200) return 932;
  if (s == 194 || s == 195 || s == 201) return 949;
  if (s == 196 || s == 197 || s == 202) return 950;
  if (s == 198 || s == 199 || s == 203) return 936;
  if (s >= 204 && s <= 206) return 874;
  return -1;
}

// The argument keeps 20 bits, so a locale with an alternate sort order arrives as a number of its
// own and needs its own case: 66577 is 0x10411, which is 1041 plus bit 16. Without that case it
// would fall through to 1252 instead of 932.
int CodePageOfLcid(uint32_t lcid) {
  switch (lcid) {
    case 18:
    case 1042:
      return 949;
    case 30:
    case 1054:
      return 874;
    case 1025:
    case 1056:
    case 1065:
    case 2049:
    case 3073:
    case 4097:
    case 5121:
    case 6145:
    case 7169:
    case 8193:
    case 9217:
    case 10241:
    case 11265:
    case 12289:
    case 13313:
    case 14337:
    case 15361:
    case 16385:
      return 1256;
    case 1026:
    case 1049:
    case 1058:
    case 1059:
    case 1071:
    case 1087:
    case 1092:
    case 2074:
    case 2092:
    case 3098:
      return 1251;
    case 1028:
    case 3076:
    case 5124:
    case 31748:
    case 197636:
      return 950;
    case 1029:
    case 1038:
    case 1045:
    case 1048:
    case 1050:
    case 1051:
    case 1052:
    case 1060:
    case 4174:
    case 66574:
      return 1250;
    case 1032:
      return 1253;
    case 1037:
      return 1255;
    case 1041:
    case 66577:
      return 932;
    case 1055:
    case 1068:
    case 1091:
      return 1254;
    case 1061:
    case 1062:
    case 1063:
    case 2087:
      return 1257;
    case 1066:
      return 1258;
    case 1081:
    case 1114:
    case 1125:
      return 0;
    case 2052:
    case 4100:
    case 133124:
      return 936;
    default:
      return 1252;
  }
}

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kLead = 0xFFFFFFFF;  // marks a lead byte in the single table

struct Table {
  std::array<uint32_t, 256> single{};  // code point, kReplacement or kLead
  std::vector<uint32_t> pairs;         // lead << 8 | trail, for double-byte pages
  bool ascii = false;                  // bytes below 0x80 stand for themselves
};

void MarkAscii(Table& t) {
  t.ascii = true;
  // One byte that maps elsewhere turns the flag off for the whole page, so this has to run after
  // single is filled.
  for (uint32_t b = 0; b < 0x80; ++b) t.ascii = t.ascii && t.single[b] == b;
}

// Converts `in` with an open descriptor; returns the single code point it
// produced, kReplacement when unmapped or more than one, kLead when the
// input is an incomplete multi-byte sequence.
uint32_t ConvertOne(iconv_t cd, const char* in, size_t n) {
  // Puts the descriptor back in its initial state, so that a failed or partial conversion can't
  // affect this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char inbuf[4];
  std::memcpy(inbuf, in, n);
  char* ip = inbuf;
  size_t il = n;
  char32_t outbuf[4];
  char* op = reinterpret_cast<char*>(outbuf);
  size_t ol = sizeof outbuf;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  if (r == static_cast<size_t>(-1)) return errno == EINVAL ? kLead : kReplacement;
  // Flush state-holding converters (CP1258 keeps a base letter back in case
  // a combining mark follows).
  iconv(cd, nullptr, nullptr, &op, &ol);
  size_t produced = (sizeof outbuf - ol) / sizeof(char32_t);
  if (produced != 1) return kReplacement;
  return outbuf[0];
}

iconv_t OpenConverter(int codepage) {
  std::string name = "CP" + std::to_string(codepage);
  // The explicit byte order keeps iconv from writing a byte order mark, which would count as a
  // second code point.
  return iconv_open("UTF-32LE", name.c_str());
}

std::unique_ptr<Table> BuildTable(int codepage) {
  auto t = std::make_unique<Table>();
  iconv_t cd = OpenConverter(codepage);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter installed (CheckCodePages reports it): keep ASCII
    // readable, mark the rest unmapped.
    for (int b = 0; b < 256; ++b) t->single[b] = b < 0x80 ? b : kReplacement;
    MarkAscii(*t);
    return t;
  }
  bool dbcs = codepage == 932 || codepage == 936 || codepage == 949 || codepage == 950;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    uint32_t u = ConvertOne(cd, &c, 1);
    // Leads are followed up through pairs, which stays empty for a single-byte page.
    if (u == kLead && !dbcs) u = kReplacement;
    t->single[b] = u;
  }
  if (dbcs) {
    t->pairs.assign(65536, kReplacement);
    for (int lead = 0; lead < 256; ++lead) {
      if (t->single[lead] != kLead) continue;
      for (int trail = 0; trail < 256; ++trail) {
        char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        uint32_t u = ConvertOne(cd, in, 2);
        // A pair that is still incomplete must not stay kLead, since AppendDecoded would hand that
        // value to AppendUtf8. Lead 0x81 with trail 0x40 is stored at 0x8140.
        t->pairs[lead << 8 | trail] = u == kLead ? kReplacement : u;
      }
    }
  }
  iconv_close(cd);
  MarkAscii(*t);
  return t;
}

constexpr int kPages[] = {437,  850,  874,  932,  936,  949,  950,  1250,
                          1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

const Table& TableFor(int codepage) {
  static std::once_flag once[std::size(kPages)];
  static std::unique_ptr<Table> tables[std::size(kPages)];
  size_t idx = 0;
  for (size_t i = 0; i < std::size(kPages); ++i) {
    if (kPages[i] == codepage) idx = i;
  }
  // idx is 0 both for page 437 and for a page that isn't listed; comparing again tells them apart.
  if (kPages[idx] != codepage) {
    for (size_t i = 0; i < std::size(kPages); ++i) {
      if (kPages[i] == 1252) idx = i;
    }
  }
  // Each page has its own flag, so threads that need the same page wait for one build and other
  // pages aren't held up. The slot isn't written again, which keeps the returned reference valid.
  std::call_once(once[idx], [&] { tables[idx] = BuildTable(kPages[idx]); });
  return *tables[idx];
}

}  // namespace

std::span<const int> KnownCodePages() { return kPages; }

std::vector<int> MissingCodePages(std::span<const int> pages) {
  std::vector<int> missing;
  for (int page : pages) {
    iconv_t cd = OpenConverter(page);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      missing.push_back(page);
    } else {
      iconv_close(cd);
    }
  }
  return missing;
}

base::Result<void> CheckCodePages() {
  std::vector<int> missing = MissingCodePages();
  if (missing.empty()) return {};
  std::string list;
  for (int page : missing) list += (list.empty() ? "" : ", ") + std::to_string(page);
  return base::Fail(
      "no converter for code page(s) " + list + ": their non-ASCII text decodes as U+FFFD",
      base::ErrorKind::kNotFound);
}

int CodePageOf(const Collation& c) {
  int cp = CodePageOfSortId(c.SortId);
  if (cp >= 0) return cp;
  // 0x00D00409 is masked to 0x00409, or 1033, which has no case of its own and gives 1252.
  return CodePageOfLcid(c.LcidAndFlags & 0xFFFFF);
}

void AppendDecoded(int codepage, std::span<const uint8_t> bytes, std::string& out) {
  if (codepage == 0) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  const Table& t = TableFor(codepage);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (t.ascii && bytes[i] < 0x80) {
      // Runs of plain ASCII (most names and hashes) go in one append. Only
      // at a character's start: a trail byte below 0x80 is decoded below.
      size_t j = i + 1;
      while (j < bytes.size() && bytes[j] < 0x80) ++j;
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
      // The loop's own increment then lands on the first byte after the run.
      i = j - 1;
      continue;
    }
    uint8_t b = bytes[i];
    uint32_t u = t.single[b];
    if (u == kLead) {
      if (i + 1 >= bytes.size()) {
        u = kReplacement;
      } else {
        u = t.pairs[uint32_t(b) << 8 | bytes[i + 1]];
        // The trail byte is used up even when the pair is unmapped, so a bad pair gives one
        // U+FFFD, not two characters.
        ++i;
      }
    }
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else {
      AppendUtf8(u, out);
    }
  }
}

}  // namespace zi::tds::cp
