/*
 * Builds two middlewares that wrap the next handler: one adds CORS headers and answers OPTIONS
 * requests itself, the other turns a thrown fault into a logged error and an error answer. Each
 * settles its configuration once, when it is created, and the wrapped handlers work from that
 * copy. For a fault, FaultText supplies the text, Parse adds the stack lines and collects source
 * lines through AddTrace, and Text later merges the two into the full report.
 */
#include "web/middleware.h"

#include <unistd.h>

#include <cxxabi.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "log/logger.h"
#include "web/application.h"
#include "log/stack.h"

namespace hls::web {

namespace asio = boost::asio;

bool DefaultSkipper(Context&) { return false; }

// One shared object that callers may change. CORSWithConfig takes its configuration by value, so a
// change made here later does not reach a middleware already built.
CORSConfig& DefaultCORSConfig() {
  static CORSConfig c;
  return c;
}

namespace {

// {"GET", "HEAD"} becomes "GET,HEAD". An empty list gives an empty string, which the CORS handler
// takes as "not configured".
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += v[i];
  }
  return out;
}

}  // namespace

MiddlewareFunc CORSWithConfig(CORSConfig config) {
  if (!config.skipper) config.skipper = DefaultSkipper;
  if (config.AllowOrigins.empty()) config.AllowOrigins = {"*"};
  if (config.AllowMethods.empty()) config.AllowMethods = CORSConfig{}.AllowMethods;
  struct Kept {
    Skipper skipper;
    std::string origins, methods, headers, expose, maxAge;
    bool credentials;
    int maxAgeN;
    // The two fields every answer gets, made once.
    net::Header::Field varyOrigin, allowOrigin;
  };
  std::string origins = Join(config.AllowOrigins);
  // Constant and shared, so each handler wrapped by this middleware reads the same strings without
  // copying them.
  auto k = std::make_shared<const Kept>(Kept{config.skipper, origins, Join(config.AllowMethods),
                                             Join(config.AllowHeaders), Join(config.ExposeHeaders),
                                             std::to_string(config.MaxAge), config.AllowCredentials, config.MaxAge,
                                             {"Vary", "Origin"}, {"Access-Control-Allow-Origin", origins}});
  // Not a coroutine: the headers are set when the chain reaches it, and the
  // awaitable handed back is the next handler's (or the preflight answer's),
  // so a request passing through costs no coroutine frame of its own.
  return [k](HandlerFunc next) -> HandlerFunc {
    return [k, next = std::move(next)](Context& c) -> asio::awaitable<hls::Error> {
      if (k->skipper(c)) return next(c);
      net::Header& h = c.Response().Header();
      // Any OPTIONS request that is not skipped ends here with 204; next is not called.
      if (c.Request().Method() == "OPTIONS") {
        h.Add("Vary", "Origin");
        h.Add("Vary", "Access-Control-Request-Method");
        h.Add("Vary", "Access-Control-Request-Headers");
        h.Set("Access-Control-Allow-Origin", k->origins);
        h.Set("Access-Control-Allow-Methods", k->methods);
        if (k->credentials) h.Set("Access-Control-Allow-Credentials", "true");
        if (!k->headers.empty()) {
          h.Set("Access-Control-Allow-Headers", k->headers);
        } else {
          // With no configured list, the headers the browser asked for are echoed back.
          std::string_view rh = c.Request().Header().Get("Access-Control-Request-Headers");
          if (!rh.empty()) h.Set("Access-Control-Allow-Headers", std::string(rh));
        }
        if (k->maxAgeN > 0) h.Set("Access-Control-Max-Age", k->maxAge);
        return c.NoContent(204);
      }
      // Added rather than set, so Vary values already present survive. The headers go in before
      // next runs, because they can no longer change once the head is sent.
      h.Add(k->varyOrigin);
      h.Set(k->allowOrigin);
      if (k->credentials) h.Set("Access-Control-Allow-Credentials", "true");
      if (!k->expose.empty()) h.Set("Access-Control-Expose-Headers", k->expose);
      return next(c);
    };
  };
}

// Rethrowing is the way to reach the object inside ep, which must not be null. The text is copied
// out before the handler ends.
std::string FaultText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const hls::Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    // Gives a type only while a catch block is active, and null for exceptions foreign to C++. A
    // thrown int, for instance, ends up as "int".
    const std::type_info* t = abi::__cxa_current_exception_type();
    if (!t) return "unknown fault";
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
    // fails, the raw type name is returned.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : t->name();
  }
}

namespace {

// The working tree marker: source paths below it are the program's own.
const std::string& WorkingTree() {
  // Read once, at first use, so a later change of directory has no effect. The closing slash keeps
  // /srv/app from matching /srv/app2. An empty result makes AddTrace take no source lines.
  static const std::string dir = [] {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return std::string();
    std::string d(buf);
    d.push_back('/');
    return d;
  }();
  return dir;
}

}  // namespace

void PanicError::AddTrace(Trace t) {
  // Only the first frame whose source can be read gets a listing; until then each frame inside the
  // working tree is tried.
  if (Snippets.empty()) {
    const std::string& wt = WorkingTree();
    if (!wt.empty() && t.File.find(wt) != std::string::npos) {
      t.HasErr = true;
      std::ifstream in(t.File);
      if (in) {
        SnippetGroup g;
        g.Path = t.File;
        // The position t will have after the push_back at the end, so nothing may be added to
        // Traces in between.
        g.Index = Traces.size();
        std::string line;
        int no = 0;
        while (std::getline(in, line)) {
          ++no;
          if (no < t.Line - 6) continue;
          if (no > t.Line + 6) break;
          g.Snippet.push_back({no, line, no == t.Line});
        }
        // Text relies on stored groups having at least one line.
        if (!g.Snippet.empty()) Snippets.push_back(std::move(g));
      }
    }
  }
  Traces.push_back(std::move(t));
}

// Raw and disableStackAll must be set before the call. With the stack disabled, the error is the
// bare fault text, with no prefix and no traces.
PanicError& PanicError::Parse(size_t size, const std::vector<void*>& frames) {
  if (disableStackAll) {
    error = Raw;
    return *this;
  }
  error = "[PANIC RECOVER] " + Raw;
  std::vector<log::Frame> resolved = log::ResolveStack(frames);
  for (const log::Frame& f : resolved) {
    // Tested before a line is added, so the report can pass size by the last line appended.
    if (error.size() >= size) break;
    if (f.file.empty()) continue;
    AddTrace({f.line, f.file, f.func, false});
    error += "\n" + f.file + ":" + std::to_string(f.line);
  }
  return *this;
}

std::string PanicError::Text() const {
  if (Snippets.empty()) return error;
  std::string text = error;
  for (const SnippetGroup& g : Snippets) {
    const Trace& t = Traces[g.Index];
    // Must be spelled as Parse writes it, since this is how the frame's line is found in the
    // report.
    std::string key = t.File + ":" + std::to_string(t.Line);
    size_t pos = text.find(key);
    if (pos == std::string::npos) continue;
    size_t after = pos + key.size();
    // Sized so that the code column lines up. If the listing starts at 95, width is 7: " 95" gets
    // four spaces and "[101]" gets two.
    int width = int(std::to_string(g.Snippet.front().Number).size()) + 5;
    std::string listing = "\n";
    for (const web::Snippet& s : g.Snippet) {
      std::string num = s.Current ? "[" + std::to_string(s.Number) + "]" : " " + std::to_string(s.Number);
      if (int(num.size()) < width) num.append(size_t(width) - num.size(), ' ');
      listing += "\n\t" + num + s.Code;
    }
    listing += "\n\n";
    // Replaces the line feed after the frame's line, as the listing brings its own; at the end of
    // the text there is none to replace.
    text.replace(after, after < text.size() ? 1 : 0, listing);
  }
  return text;
}

MiddlewareFunc Recover() { return RecoverWithConfig(RecoverConfig{}); }

MiddlewareFunc RecoverWithConfig(RecoverConfig config) {
  if (!config.skipper) config.skipper = DefaultSkipper;
  if (config.StackSize == 0) config.StackSize = 4096;
  return [config](HandlerFunc next) -> HandlerFunc {
    return [config, next = std::move(next)](Context& c) -> asio::awaitable<hls::Error> {
      if (config.skipper(c)) co_return co_await next(c);
      // co_await is not allowed inside a catch block, so the fault and its frames are kept here
      // and the answer is made after the block.
      std::exception_ptr fault;
      std::vector<void*> frames;
      try {
        // The wait must happen inside the try: handing back next's awaitable would let the fault
        // escape. Errors that next returns, rather than throws, pass through unchanged.
        co_return co_await next(c);
      } catch (...) {
        fault = std::current_exception();
        frames = log::ThrowStackOf(fault);
      }
      auto pe = std::make_shared<PanicError>();
      pe->Raw = FaultText(fault);
      pe->debug = c.Application().Debug();
      pe->disableStackAll = config.DisableStackAll;
      pe->Parse(config.StackSize, frames);
      // message holds the report without source listings; Text adds those.
      pe->message = pe->error;
      hls::Error err{std::shared_ptr<const hls::Error::Rep>(pe)};
      c.Logger().Error(err);
      co_await c.Error(err);
      // The fault has been answered, so callers further out see success and do not handle it
      // again.
      co_return hls::Error();
    };
  };
}

}  // namespace hls::web
