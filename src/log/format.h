// Value formatting for log messages and error texts.
//
//   Sprint(a...)        values in their default text form; a blank between two
//                       neighbours only when neither is a text.
//   Sprintf(fmt, a...)  the format with its verbs filled in: %v the default
//                       text form, %s a text, %d a decimal integer, %q a text
//                       in double quotes with backslash escapes, %T the type
//                       name, %% a percent sign. No flags, widths or
//                       precisions.
//
// Default text forms: texts as they are; integers in decimal; bool as
// true/false; floating point in the shortest form that reads back (exponent
// form below 1e-4 and from 1e6 on); a char as that character; hls::Error as
// its text ("(no error)" when empty); std::exception as what(); error codes
// by their message(); types with a String() member through it; pointers as
// 0x... ("(null)" for null); other types through operator<<; ranges as
// "[a b c]". A value whose own text throws shows as "{text failed: what}".
//
// A format that does not fit its arguments never throws: the output marks
// the spot in braces, "{%d of const char*: x}", "{%d: no argument}",
// "{unused: int 1}", "{% without verb}".
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "base/error.h"

namespace hls::log {

namespace fmt_detail {

// One argument, type-erased so that the formatting engine is not a template.
struct Arg {
  enum Kind : uint8_t { kStr, kChar, kBool, kInt, kUint, kFloat, kPtr, kNil, kText };
  Kind kind = kNil;
  bool isText = false;       // counts as a text for Sprint's spacing rule
  bool isFloat32 = false;
  std::string_view s;        // kStr
  int64_t i = 0;             // kInt, kChar, kBool
  uint64_t u = 0;            // kUint, kPtr
  double f = 0;              // kFloat
  const void* obj = nullptr; // kText: the value, rendered by text()
  void (*text)(std::string& out, const void* obj) = nullptr;
  std::string (*typeName)() = nullptr;
};

// Readable name of a demangled type ("std::string", "int", "hls::Error").
std::string Demangle(const char* mangled);

template <class T>
std::string TypeNameOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) return "std::string";
  else if constexpr (std::is_same_v<U, std::string_view>) return "std::string_view";
  else if constexpr (std::is_same_v<std::decay_t<U>, const char*> ||
                     std::is_same_v<std::decay_t<U>, char*>) return "const char*";
  else return Demangle(typeid(U).name());
}

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
// std::error_code, boost::system::error_code: shown by their message.
template <class T>
concept ErrorCodeLike = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string>;
  v.category();
  { v.value() } -> std::convertible_to<int>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
void AppendValue(std::string& out, const T& v);

// How a value of class type shows: the text function of its Arg.
template <class U>
auto TextFunction() -> void (*)(std::string&, const void*) {
  if constexpr (std::is_same_v<U, hls::Error>) {
    return [](std::string& out, const void* p) {
      const auto& e = *static_cast<const hls::Error*>(p);
      if (e) out += e.Text();
      else out += "(no error)";
    };
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return [](std::string& out, const void* p) { out += static_cast<const std::exception*>(p)->what(); };
  } else if constexpr (ErrorCodeLike<U>) {
    return [](std::string& out, const void* p) { out += static_cast<const U*>(p)->message(); };
  } else if constexpr (HasStringMethod<U>) {
    return [](std::string& out, const void* p) { out += std::string_view(static_cast<const U*>(p)->String()); };
  } else if constexpr (Streamable<U>) {
    return [](std::string& out, const void* p) {
      std::ostringstream os;
      os << *static_cast<const U*>(p);
      out += std::move(os).str();
    };
  } else if constexpr (std::ranges::input_range<const U>) {
    return [](std::string& out, const void* p) {
      out += '[';
      bool first = true;
      for (const auto& e : *static_cast<const U*>(p)) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
    };
  } else {
    static_assert(sizeof(U) == 0,
                  "this type cannot be formatted: give it operator<< or a String() member");
    return nullptr;
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  a.typeName = &TypeNameOf<U>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.kind = Arg::kStr;
    a.isText = true;
    a.s = v;
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    a.kind = Arg::kStr;
    a.isText = true;
    a.s = std::string_view(v, strnlen(v, std::extent_v<U>));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    a.isText = true;
    if (v) {
      a.kind = Arg::kStr;
      a.s = v;
    }
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Arg::kChar;
    a.isText = true;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::kBool;
    a.i = v;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    using I = typename std::conditional_t<std::is_enum_v<U>, std::underlying_type<U>, std::type_identity<U>>::type;
    if constexpr (std::is_signed_v<I>) {
      a.kind = Arg::kInt;
      a.i = static_cast<I>(v);
    } else {
      a.kind = Arg::kUint;
      a.u = static_cast<I>(v);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::kFloat;
    a.f = static_cast<double>(v);
    a.isFloat32 = std::is_same_v<U, float>;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Arg::kNil;
  } else if constexpr (std::is_pointer_v<U>) {
    if (v) {
      a.kind = Arg::kPtr;
      a.u = reinterpret_cast<uintptr_t>(reinterpret_cast<const volatile void*>(v));
    }
  } else {
    static_assert(!std::is_member_pointer_v<U>, "member pointers cannot be formatted");
    a.kind = Arg::kText;
    a.obj = &v;
    a.text = TextFunction<U>();
  }
  return a;
}

void AppendArgs(std::string& out, const Arg* args, size_t n);
void AppendArgsSpaced(std::string& out, const Arg* args, size_t n);
void AppendFormat(std::string& out, std::string_view format, const Arg* args, size_t n);

template <class T>
void AppendValue(std::string& out, const T& v) {
  Arg a = MakeArg(v);
  AppendArgs(out, &a, 1);
}

}  // namespace fmt_detail

// Appends the values in their default text forms (see Sprint) to out.
template <class... A>
void AppendSprint(std::string& out, const A&... a) {
  if constexpr (sizeof...(A) > 0) {
    const fmt_detail::Arg args[] = {fmt_detail::MakeArg(a)...};
    fmt_detail::AppendArgs(out, args, sizeof...(A));
  }
}

// Appends the formatted text (see Sprintf) to out.
template <class... A>
void AppendSprintf(std::string& out, std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) > 0) {
    const fmt_detail::Arg args[] = {fmt_detail::MakeArg(a)...};
    fmt_detail::AppendFormat(out, format, args, sizeof...(A));
  } else {
    fmt_detail::AppendFormat(out, format, nullptr, 0);
  }
}

template <class... A>
std::string Sprint(const A&... a) {
  std::string out;
  AppendSprint(out, a...);
  return out;
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  std::string out;
  AppendSprintf(out, format, a...);
  return out;
}

}  // namespace hls::log
