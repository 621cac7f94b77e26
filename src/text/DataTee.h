#pragma once

#include <cstddef>

#include "text/DataStreams.h"

// Copies every event to N borrowed receivers, in order; nothing is buffered, so an exception of one
// receiver reaches the caller before the later ones get the event.
template <std::size_t N>
class DataTee : public DataReceiver {
 public:
  DataTee() {
    for (auto& r : receivers_) r = &NullDataReceiver();
  }
  void Set(std::size_t index, DataReceiver& receiver) { receivers_[index] = &receiver; }
  DataReceiver& Get(std::size_t index) const { return *receivers_[index]; }

  void Begin() override {
    for (DataReceiver* r : receivers_) r->Begin();
  }
  void Receive(const char* begin, const char* end) override {
    for (DataReceiver* r : receivers_) r->Receive(begin, end);
  }
  void End() override {
    for (DataReceiver* r : receivers_) r->End();
  }

 private:
  DataReceiver* receivers_[N];
};

class DataTee2 : public DataTee<2> {
 public:
  DataTee2() = default;
  DataTee2(DataReceiver& first, DataReceiver& second) { SetReceivers(first, second); }
  DataTee2& SetReceivers(DataReceiver& first, DataReceiver& second) {
    Set(0, first);
    Set(1, second);
    return *this;
  }
};
