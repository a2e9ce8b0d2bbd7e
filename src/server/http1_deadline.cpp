#include "server/http1_deadline.h"

namespace hls::server::h1 {

WaitDeadline::~WaitDeadline() {
  st_->ended = true;
  st_->timer.cancel();
}

void WaitDeadline::Arm(const std::shared_ptr<State>& st, Clock::time_point at) {
  st->armedFor = at;
  st->timer.expires_at(at);  // a wait armed before ends as cancelled
  st->timer.async_wait([st](boost::system::error_code ec) {
    if (ec || st->ended) return;
    st->armedFor = Clock::time_point::max();
    if (!st->waiting) return;  // the next wait arms it again
    Clock::time_point due = st->since + st->limit;
    if (Clock::now() >= due) {
      st->expired = true;
      st->cut();
      return;
    }
    Arm(st, due);
  });
}

}  // namespace hls::server::h1
