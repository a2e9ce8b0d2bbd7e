// Error values: failures travel beside results, never thrown across modules.
// An Error is either empty (no error) or a shared, immutable record with a
// message and an optional cause; its text is "message: cause-text".
// Identity matters: sentinel errors (end of stream, "playlist is full", the
// framework's not-found value) are made once and compared with Is().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hls {

class [[nodiscard]] Error {
 public:
  // The record behind an error. Modules that need extra data (a status code,
  // a fault report) derive from it and read it back with As<T>().
  struct Rep {
    virtual ~Rep() = default;
    std::string message;
    std::shared_ptr<const Rep> cause;
    // Full text; defaults to message [+ ": " + cause text].
    virtual std::string Text() const {
      if (!cause) return message;
      std::string t = message;
      t += ": ";
      t += cause->Text();
      return t;
    }
  };

  Error() = default;
  explicit Error(std::string message) : rep_(MakeRep(std::move(message), nullptr)) {}
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  // An error whose text is message + ": " + cause's text, unwrapping to cause.
  static Error Wrap(std::string message, const Error& cause) {
    return Error(MakeRep(std::move(message), cause.rep_));
  }

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  std::string Text() const { return rep_ ? rep_->Text() : std::string(); }
  std::string_view Message() const noexcept {
    return rep_ ? std::string_view(rep_->message) : std::string_view();
  }
  Error Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

  // True when this error or one of its causes is target (identity).
  bool Is(const Error& target) const noexcept {
    for (const Rep* r = rep_.get(); r; r = r->cause.get())
      if (r == target.rep_.get()) return true;
    return false;
  }

  // The record as a derived type, or nullptr (no unwrapping).
  template <class T>
  const T* As() const noexcept { return dynamic_cast<const T*>(rep_.get()); }

  const std::shared_ptr<const Rep>& rep() const noexcept { return rep_; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  static std::shared_ptr<const Rep> MakeRep(std::string message, std::shared_ptr<const Rep> cause) {
    auto r = std::make_shared<Rep>();
    r->message = std::move(message);
    r->cause = std::move(cause);
    return r;
  }

  std::shared_ptr<const Rep> rep_;
};

}  // namespace hls
