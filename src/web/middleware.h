// The framework's middlewares: CORS headers and preflight answers, and fault
// recovery with a call-stack report.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "web/context.h"

namespace hls::web {

using Skipper = std::function<bool(Context&)>;
bool DefaultSkipper(Context&);

struct CORSConfig {
  Skipper skipper = DefaultSkipper;
  std::vector<std::string> AllowOrigins{"*"};
  std::vector<std::string> AllowMethods{"GET", "HEAD", "PUT", "POST", "DELETE"};
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::vector<std::string> ExposeHeaders;
  int MaxAge = 0;
};
CORSConfig& DefaultCORSConfig();
MiddlewareFunc CORSWithConfig(CORSConfig config);

struct RecoverConfig {
  Skipper skipper = DefaultSkipper;
  size_t StackSize = 4096;
  bool DisableStackAll = false;
  bool DisablePrintStack = false;  // has no effect
};
MiddlewareFunc Recover();
MiddlewareFunc RecoverWithConfig(RecoverConfig config);

struct Trace {
  int Line = 0;
  std::string File;
  std::string Func;
  bool HasErr = false;
};
struct Snippet {
  int Number = 0;
  std::string Code;
  bool Current = false;
};
struct SnippetGroup {
  std::string Path;
  size_t Index = 0;
  std::vector<web::Snippet> Snippet;
};

// The error made from a fault: its text is the report.
struct PanicError : hls::Error::Rep {
  std::string Raw;  // the fault's text
  std::vector<Trace> Traces;
  std::vector<SnippetGroup> Snippets;
  bool debug = false;
  bool disableStackAll = false;
  std::string error;  // built by Parse

  // Builds the error text and traces from frames (innermost first).
  PanicError& Parse(size_t size, const std::vector<void*>& frames);
  void AddTrace(Trace t);
  std::string Text() const override;
};

// The text of a caught fault: what() of a std::exception, the message of an
// hls::Error, the text itself for string faults, otherwise the type name.
std::string FaultText(const std::exception_ptr& ep);

}  // namespace hls::web
