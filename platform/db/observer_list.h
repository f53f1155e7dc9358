// A list of observers that tolerates subscribing and unsubscribing while a notification is being
// delivered: an observer removed during a round is not called after its removal, one added
// during a round is called from the next round on. Not thread-safe; owned by its subject.
#pragma once

#include <algorithm>
#include <vector>

template <class Observer>
class ObserverList {
 public:
  void Add(Observer* observer) {
    if (std::find(items_.begin(), items_.end(), observer) == items_.end()) items_.push_back(observer);
  }
  void Remove(Observer* observer) {
    auto it = std::find(items_.begin(), items_.end(), observer);
    if (it != items_.end()) *it = nullptr;  // compacted when no round is running
    Compact();
  }
  bool Empty() const {
    return std::none_of(items_.begin(), items_.end(), [](Observer* o) { return o != nullptr; });
  }

  template <class Fn>
  void ForEach(Fn&& fn) {
    ++depth_;
    const size_t count = items_.size();
    for (size_t i = 0; i < count; ++i)
      if (Observer* o = items_[i]) fn(o);
    --depth_;
    Compact();
  }

 private:
  void Compact() {
    if (depth_ == 0) items_.erase(std::remove(items_.begin(), items_.end(), nullptr), items_.end());
  }

  std::vector<Observer*> items_;
  int depth_ = 0;
};
