#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "support/TestHttpServer.h"

// A response that the test holds back: its route answers only once the test releases it, so a run
// that asked for it stays in the middle of a download for as long as the test needs. Declare it
// after the server: it is released, however the test ends, before the server stops.
class HeldResponse {
 public:
  explicit HeldResponse(std::string body) : state_(std::make_shared<State>()) {
    state_->body = std::move(body);
    state_->gate = release_.get_future().share();
  }
  HeldResponse(const HeldResponse&) = delete;
  HeldResponse& operator=(const HeldResponse&) = delete;
  ~HeldResponse() { Release(); }

  // The route that holds its answer (the body) until Release.
  TestRoute Route() const {
    TestRoute route;
    route.respond = [state = state_](const TestRequest&) {
      if (!state->arrivedOnce.exchange(true)) state->arrived.set_value();
      state->gate.wait();
      return state->body;
    };
    return route;
  }
  // Whether the first request came within the time.
  bool WaitArrived(std::chrono::seconds limit) {
    return arrived_.wait_for(limit) == std::future_status::ready;
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  struct State {
    std::string body;
    std::promise<void> arrived;
    std::atomic<bool> arrivedOnce{false};
    std::shared_future<void> gate;
  };
  std::shared_ptr<State> state_;
  std::future<void> arrived_ = state_->arrived.get_future();
  std::promise<void> release_;
  bool released_ = false;
};
