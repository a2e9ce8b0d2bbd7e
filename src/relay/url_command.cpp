/*
 * Builds one relay URL from command-line arguments and prints it to out, without contacting a
 * relay. Flags are parsed first, then the upstream URL, the header fields and the key with its
 * expiry are checked in turn, and MakeRelayURL joins them at the end. Each check returns 2 before
 * that single write to out, so a script reading out gets either a URL or nothing; messages go to
 * err.
 */
#include "relay/url_command.h"

#include <chrono>

#include "base/flags.h"
#include "relay/sign.h"
#include "relay/url_headers.h"

namespace hls::relay {

namespace {

constexpr const char* kSynopsis =
    "usage: hls-relay url -base RELAY_BASE [-signKeyFile FILE [-ttl SECONDS | -expires UNIX]] UPSTREAM_URL "
    "['Name: value' ...]\n";

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "Name: value" (blanks after the colon are dropped).
bool SplitField(const std::string& arg, URLField& f) {
  // Splits at the first colon only, so later ones stay in the value: "X-Time: 10:30" gives
  // "X-Time" and "10:30". A missing colon or an empty name is refused.
  size_t colon = arg.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  f.name = arg.substr(0, colon);
  size_t v = colon + 1;
  while (v < arg.size() && (arg[v] == ' ' || arg[v] == '\t')) ++v;
  // With nothing after the colon, v equals arg.size(), which substr accepts, giving an empty
  // value.
  f.value = arg.substr(v);
  return true;
}

const char* FaultText(FieldsFault f) {
  switch (f) {
    case FieldsFault::kTooLarge:
      return "the header fields exceed what a relay URL may carry";
    case FieldsFault::kNotSettable:
      return "a header field no URL may set (framing, hop-by-hop, Host, Via, X-Forwarded-For)";
    case FieldsFault::kNotAllowed:
      return "a header field the relay does not allow";
    default:
      return "a malformed header field (a name that is not a token, or a control byte in a value)";
  }
}

}  // namespace

int RunURLCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string base, keyFile;
  int64_t ttl = 0, expires = 0;
  flags::FlagSet fs("hls-relay url");
  fs.StringVar(&base, "base", "", "the relay base, route prefix included, e.g. https://relay.example.com/zelvo/proxy/");
  fs.StringVar(&keyFile, "signKeyFile", "", "sign the URL with the key in this file (as the relay's -signKeyFile)");
  fs.IntVar(&ttl, "ttl", 0, "signed URLs: valid for this many seconds from now (0: no expiry)");
  fs.IntVar(&expires, "expires", 0, "signed URLs: valid up to this Unix time in seconds (0: no expiry)");
  fs.SetOutput(&err);
  if (Error e = fs.Parse(args)) {
    if (!e.Is(flags::ErrHelp())) return 2;
    err << kSynopsis;
    return 0;
  }
  const std::vector<std::string>& rest = fs.Args();
  if (base.empty() || rest.empty()) {
    err << kSynopsis;
    return 2;
  }
  // MakeRelayURL needs a base ending in "/".
  if (base.back() != '/') base.push_back('/');
  net::URL u;
  // A parse error ends the test first, so u's parts are read only after a successful parse.
  if (net::Parse(rest[0], u) || (u.Scheme != "http" && u.Scheme != "https") || u.Host.empty()) {
    err << "hls-relay url: the upstream URL must be an absolute http or https URL\n";
    return 2;
  }
  URLFields fields;
  for (size_t i = 1; i < rest.size(); ++i) {
    URLField f;
    if (!SplitField(rest[i], f) || !IsCleanField(f)) {
      // Positions count the upstream URL as argument 1, so a bad rest[1] is reported as argument
      // 2.
      err << "hls-relay url: argument " << i + 1
          << " is not a header field \"Name: value\" (a token, a colon, a value without control bytes)\n";
      return 2;
    }
    fields.push_back(std::move(f));
  }
  std::string encoded;
  if (!fields.empty()) {
    encoded = EncodeFields(fields);
    URLFields checked;
    // The check runs on the encoded text, the form the URL will carry; the decoded copy in checked
    // is not used afterwards.
    if (FieldsFault f = CheckFields(encoded, nullptr, checked); f != FieldsFault::kNone) {
      err << "hls-relay url: " << FaultText(f) << "\n";
      return 2;
    }
  }
  std::shared_ptr<const URLSigner> signer;
  std::optional<int64_t> expiry;
  if (!keyFile.empty()) {
    if (Error e = LoadSigner(keyFile, signer)) {
      err << "hls-relay url: " << e.Text() << "\n";
      return 2;
    }
    if (ttl > 0 && expires > 0) {
      err << "hls-relay url: give -ttl or -expires, not both\n";
      return 2;
    }
    // At most one of these two applies after the test above. At time 1000, -ttl 300 gives expiry
    // 1300; with both flags 0, expiry stays empty and the signature has no time limit.
    if (ttl > 0) expiry = NowUnix() + ttl;
    if (expires > 0) expiry = expires;
  } else if (ttl > 0 || expires > 0) {
    err << "hls-relay url: an expiry needs -signKeyFile (an unsigned URL cannot carry one)\n";
    return 2;
  }
  // Without a key file signer.get() is null, which yields an unsigned URL.
  out << MakeRelayURL(base, signer.get(), expiry, encoded, u) << "\n";
  return 0;
}

}  // namespace hls::relay
