// The formatting engine behind Sprint/Sprintf. It works on type-erased
// arguments, so the templates in the header stay small.
#include "log/format.h"
#include "log/utf8.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace hls::log {

namespace {

using fmt_detail::Arg;
using namespace utf8;

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  uint32_t verb = 'v';
};

// Writes body padded to the width (in runes). Zero padding goes after a
// leading sign when signAware is set.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool signAware = false) {
  size_t len = RuneCount(body);
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    if (signAware && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out += body[0];
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void AppendInteger(std::string& out, uint64_t mag, bool neg, int base, bool upper, const Spec& sp) {
  char digits[72];
  auto res = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string_view d(digits, static_cast<size_t>(res.ptr - digits));
  std::string body;
  if (neg) body += '-';
  else if (sp.plus) body += '+';
  else if (sp.space) body += ' ';
  if (sp.sharp) {
    if (base == 16) body += upper ? "0X" : "0x";
    else if (base == 2) body += "0b";
    else if (base == 8 && mag != 0) body += '0';
  }
  size_t prefix = body.size();
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) d = {};
    if (d.size() < static_cast<size_t>(sp.prec)) body.append(static_cast<size_t>(sp.prec) - d.size(), '0');
  } else if (sp.zero && !sp.minus && sp.width > 0) {
    size_t want = static_cast<size_t>(sp.width);
    if (prefix + d.size() < want) body.append(want - prefix - d.size(), '0');
  }
  size_t start = body.size();
  body += d;
  if (upper)
    for (size_t k = start; k < body.size(); ++k)
      if (body[k] >= 'a' && body[k] <= 'f') body[k] = static_cast<char>(body[k] - 'a' + 'A');
  Spec plain = sp;
  plain.zero = false;
  Pad(out, body, plain);
}

// The shortest form of %v/%g: exponent form when the decimal exponent is below
// -4 or at least eprec (6 for the shortest form, else the precision).
void AppendFloat(std::string& out, double v, bool f32, uint32_t verb, int prec, const Spec& sp) {
  // Fixed notation of the largest double with this many decimals still fits
  // the buffer below.
  if (prec > 150) prec = 150;
  std::string body;
  if (std::isnan(v)) {
    body = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? (sp.space && !sp.plus ? " Inf" : "+Inf") : "-Inf";
  }
  if (!body.empty()) {
    Spec plain = sp;
    plain.zero = false;
    Pad(out, body, plain);
    return;
  }
  char buf[512];
  char* end = buf;
  auto conv = [&](std::chars_format f, int p) {
    std::to_chars_result r;
    if (p < 0)
      r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), f)
              : std::to_chars(buf, buf + sizeof buf, v, f);
    else
      r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), f, p)
              : std::to_chars(buf, buf + sizeof buf, v, f, p);
    end = r.ec == std::errc() ? r.ptr : buf;
  };
  bool upper = verb == 'E' || verb == 'G' || verb == 'F';
  switch (verb) {
    case 'e':
    case 'E':
      conv(std::chars_format::scientific, prec < 0 ? 6 : prec);
      break;
    case 'f':
    case 'F':
      conv(std::chars_format::fixed, prec < 0 ? 6 : prec);
      break;
    default:  // v, g, G
      if (prec >= 0) {
        conv(std::chars_format::general, prec == 0 ? 1 : prec);
      } else {
        conv(std::chars_format::scientific, -1);
        std::string_view sci(buf, static_cast<size_t>(end - buf));
        size_t epos = sci.find('e');
        int exp = epos == std::string_view::npos ? 0 : std::atoi(std::string(sci.substr(epos + 1)).c_str());
        if (exp >= -4 && exp < 6) conv(std::chars_format::fixed, -1);
      }
      break;
  }
  if (buf[0] != '-') {
    if (sp.plus) body += '+';
    else if (sp.space) body += ' ';
  }
  body.append(buf, end);
  if (upper)
    for (char& c : body)
      if (c == 'e') c = 'E';
  Pad(out, body, sp, true);
}

void AppendTypeName(std::string& out, const Arg& a) {
  if (a.typeName) out += a.typeName();
  else out += "?";
}

// A value's own text (operator<<, String(), what()). Should that code
// throw, the output says so instead of the logging call failing.
void AppendText(std::string& out, const Arg& a) {
  size_t mark = out.size();
  try {
    a.text(out, a.obj);
  } catch (const std::exception& e) {
    out.resize(mark);
    out += "{text failed: ";
    out += e.what();
    out += '}';
  } catch (...) {
    out.resize(mark);
    out += "{text failed}";
  }
}

void AppendDefault(std::string& out, const Arg& a) {
  switch (a.kind) {
    case Arg::kStr: out += a.s; break;
    case Arg::kChar: out += static_cast<char>(a.i); break;
    case Arg::kBool: out += a.i ? "true" : "false"; break;
    case Arg::kInt: {
      char b[24];
      out.append(b, std::to_chars(b, b + sizeof b, a.i).ptr);
      break;
    }
    case Arg::kUint: {
      char b[24];
      out.append(b, std::to_chars(b, b + sizeof b, a.u).ptr);
      break;
    }
    case Arg::kFloat: AppendFloat(out, a.f, a.isFloat32, 'v', -1, Spec{}); break;
    case Arg::kPtr: {
      char b[24];
      out += "0x";
      out.append(b, std::to_chars(b, b + sizeof b, a.u, 16).ptr);
      break;
    }
    case Arg::kNil: out += "(null)"; break;
    case Arg::kText: AppendText(out, a); break;
  }
}

void AppendVerb(std::string& out, uint32_t verb) { AppendRuneUTF8(out, verb); }

void BadVerb(std::string& out, const Arg& a, uint32_t verb) {
  out += "{%";
  AppendVerb(out, verb);
  out += " of ";
  if (a.kind == Arg::kNil) {
    out += "(null)";
  } else {
    AppendTypeName(out, a);
    out += ": ";
    AppendDefault(out, a);
  }
  out += '}';
}

void AppendString(std::string& out, std::string_view s, const Spec& sp) {
  if (sp.prec >= 0) s = TruncateRunes(s, static_cast<size_t>(sp.prec));
  Pad(out, s, sp);
}

void AppendQuotedSpec(std::string& out, std::string_view s, const Spec& sp) {
  if (sp.prec >= 0) s = TruncateRunes(s, static_cast<size_t>(sp.prec));
  std::string q;
  if (sp.sharp && CanBackquote(s)) {
    q += '`';
    q += s;
    q += '`';
  } else {
    AppendQuoted(q, s, sp.plus);
  }
  Pad(out, q, sp);
}

void AppendHexBytes(std::string& out, std::string_view s, const Spec& sp, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string body;
  if (sp.prec >= 0 && s.size() > static_cast<size_t>(sp.prec)) s = s.substr(0, static_cast<size_t>(sp.prec));
  for (size_t k = 0; k < s.size(); ++k) {
    if (sp.space && k > 0) body += ' ';
    if (sp.sharp && (k == 0 || sp.space)) body += upper ? "0X" : "0x";
    auto b = static_cast<unsigned char>(s[k]);
    body += digits[b >> 4];
    body += digits[b & 0xF];
  }
  Pad(out, body, sp);
}

void IntegerParts(const Arg& a, uint64_t& mag, bool& neg) {
  if (a.kind == Arg::kUint || a.kind == Arg::kPtr) {
    mag = a.u;
    neg = false;
  } else {
    neg = a.i < 0;
    mag = neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
  }
}

void AppendQuotedRune(std::string& out, uint64_t r, const Spec& sp) {
  std::string q = "'";
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  AppendEscapedRune(q, static_cast<uint32_t>(r), '\'', sp.plus);
  q += '\'';
  Pad(out, q, sp);
}

void FormatOne(std::string& out, const Arg& a, const Spec& sp) {
  uint32_t verb = sp.verb;
  if (verb == 'T') {
    std::string t;
    AppendTypeName(t, a);
    AppendString(out, t, sp);
    return;
  }
  if (verb == 'p') {
    if (a.kind == Arg::kPtr || a.kind == Arg::kNil) {
      Spec s2 = sp;
      s2.sharp = !sp.sharp;
      AppendInteger(out, a.kind == Arg::kPtr ? a.u : 0, false, 16, false, s2);
    } else {
      BadVerb(out, a, verb);
    }
    return;
  }
  switch (a.kind) {
    case Arg::kStr:
    case Arg::kText: {
      std::string tmp;
      std::string_view s = a.s;
      if (a.kind == Arg::kText) {
        AppendText(tmp, a);
        s = tmp;
      }
      switch (verb) {
        case 'v':
        case 's': AppendString(out, s, sp); return;
        case 'q': AppendQuotedSpec(out, s, sp); return;
        case 'x': AppendHexBytes(out, s, sp, false); return;
        case 'X': AppendHexBytes(out, s, sp, true); return;
        default: BadVerb(out, a, verb); return;
      }
    }
    case Arg::kNil:
      if (verb == 'v') Pad(out, "(null)", sp);
      else BadVerb(out, a, verb);
      return;
    case Arg::kBool:
      if (verb == 'v' || verb == 't') Pad(out, a.i ? "true" : "false", sp);
      else BadVerb(out, a, verb);
      return;
    case Arg::kFloat:
      switch (verb) {
        case 'v': case 'g': case 'G': case 'e': case 'E': case 'f': case 'F':
          AppendFloat(out, a.f, a.isFloat32, verb, sp.prec, sp);
          return;
        default: BadVerb(out, a, verb); return;
      }
    case Arg::kPtr:
      switch (verb) {
        case 'v': {
          Spec s2 = sp;
          s2.sharp = true;
          AppendInteger(out, a.u, false, 16, false, s2);
          return;
        }
        case 'd': AppendInteger(out, a.u, false, 10, false, sp); return;
        case 'x': AppendInteger(out, a.u, false, 16, false, sp); return;
        case 'X': AppendInteger(out, a.u, false, 16, true, sp); return;
        default: BadVerb(out, a, verb); return;
      }
    case Arg::kChar:
      if (verb == 'v' || verb == 's' || verb == 'c') {
        std::string one(1, static_cast<char>(a.i));
        AppendString(out, one, sp);
        return;
      }
      [[fallthrough]];
    case Arg::kInt:
    case Arg::kUint: {
      uint64_t mag;
      bool neg;
      IntegerParts(a, mag, neg);
      switch (verb) {
        case 'v':
        case 'd': AppendInteger(out, mag, neg, 10, false, sp); return;
        case 'x': AppendInteger(out, mag, neg, 16, false, sp); return;
        case 'X': AppendInteger(out, mag, neg, 16, true, sp); return;
        case 'o': AppendInteger(out, mag, neg, 8, false, sp); return;
        case 'b': AppendInteger(out, mag, neg, 2, false, sp); return;
        case 'c': {
          std::string r;
          AppendRuneUTF8(r, neg ? 0xFFFD : static_cast<uint32_t>(std::min<uint64_t>(mag, 0x110000)));
          Pad(out, r, sp);
          return;
        }
        case 'q': AppendQuotedRune(out, neg ? 0xFFFD : mag, sp); return;
        case 'U': {
          std::string u = "U+";
          char b[24];
          std::string_view h(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, mag, 16).ptr - b));
          if (h.size() < 4) u.append(4 - h.size(), '0');
          for (char c : h) u += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
          Pad(out, u, sp);
          return;
        }
        default: BadVerb(out, a, verb); return;
      }
    }
  }
}

bool TooLarge(long v) { return v > 1000000 || v < -1000000; }

// Reads a decimal number at s[i...]; returns false when there is none.
bool ParseNum(std::string_view s, size_t& i, long& v) {
  size_t start = i;
  v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (v < 10000000) v = v * 10 + (s[i] - '0');
    ++i;
  }
  return i > start;
}

// An int argument for '*'; false when it is not an integer.
bool IntArg(const Arg& a, long& v) {
  if (a.kind == Arg::kInt) {
    v = a.i > 10000000 ? 10000000 : a.i < -10000000 ? -10000000 : static_cast<long>(a.i);
    return true;
  }
  if (a.kind == Arg::kUint) {
    v = a.u > 10000000 ? 10000000 : static_cast<long>(a.u);
    return true;
  }
  return false;
}

}  // namespace

namespace fmt_detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
  std::string name = status == 0 && d ? std::string(d.get()) : std::string(mangled);
  // Shorten the standard library's spellings of the common types.
  auto replaceAll = [&name](std::string_view from, std::string_view to) {
    for (size_t p = 0; (p = name.find(from, p)) != std::string::npos; p += to.size())
      name.replace(p, from.size(), to);
  };
  replaceAll("std::__cxx11::", "std::");
  replaceAll("std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string");
  replaceAll("std::basic_string_view<char, std::char_traits<char> >", "std::string_view");
  return name;
}

void AppendArgs(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && !args[k].isText && !args[k - 1].isText) out += ' ';
    AppendDefault(out, args[k]);
  }
}

void AppendArgsln(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out += ' ';
    AppendDefault(out, args[k]);
  }
}

void AppendFormat(std::string& out, std::string_view f, const Arg* args, size_t n) {
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true, sp.zero = false;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // Width.
    if (i < f.size() && f[i] == '*') {
      ++i;
      long w = 0;
      if (argi < n && IntArg(args[argi], w) && !TooLarge(w)) {
        if (w < 0) {
          sp.minus = true;
          sp.zero = false;
          w = -w;
        }
        sp.width = static_cast<int>(w);
      } else {
        out += "{bad width}";
      }
      if (argi < n) ++argi;
    } else {
      long w;
      if (ParseNum(f, i, w)) {
        if (TooLarge(w)) out += "{bad width}";
        else sp.width = static_cast<int>(w);
      }
    }
    // Precision.
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        long p = 0;
        if (argi < n && IntArg(args[argi], p) && !TooLarge(p)) {
          sp.prec = p < 0 ? -1 : static_cast<int>(p);
        } else {
          out += "{bad precision}";
        }
        if (argi < n) ++argi;
      } else {
        long p;
        if (!ParseNum(f, i, p)) p = 0;
        if (TooLarge(p)) out += "{bad precision}";
        else sp.prec = static_cast<int>(p);
      }
    }
    if (i >= f.size()) {
      out += "{% without verb}";
      break;
    }
    Rune vr = DecodeRune(f.substr(i));
    i += vr.width;
    sp.verb = vr.r;
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "{%";
      AppendVerb(out, sp.verb);
      out += ": no argument}";
      continue;
    }
    FormatOne(out, args[argi++], sp);
  }
  if (argi < n) {
    out += "{unused: ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind == Arg::kNil) {
        out += "(null)";
        continue;
      }
      AppendTypeName(out, args[k]);
      out += ' ';
      AppendDefault(out, args[k]);
    }
    out += '}';
  }
}

}  // namespace fmt_detail

}  // namespace hls::log
