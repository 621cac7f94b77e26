#pragma once

// The consumer of a query's rows. A query function runs its statement, calls Begin, then Receive
// once per fetched row in fetch order, then End. An exception from Receive or from fetching ends
// the query without End. Receivers keep a pointer to the container they fill and do not own it.
template <class T>
class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  virtual void Begin() {}
  virtual void Receive(const T&) {}
  virtual void End() {}
};
