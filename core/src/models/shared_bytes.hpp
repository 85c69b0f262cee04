#pragma once
// Read-only bytes shared with their owner instead of copied. The owner is
// whatever holds the storage (a Python bytes object, a vector, ...); it is
// released when the last SharedBytes referring to it goes. Copying a
// SharedBytes shares the same storage, which is why the storage must never
// change while it is shared.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kinovel {

class SharedBytes {
 public:
  SharedBytes() = default;
  // `view` must stay valid and unchanged for as long as `owner` lives.
  SharedBytes(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  // Takes over a container of bytes (a std::string, Bytes): moved, not copied.
  template <class Container>
  static SharedBytes owning(Container storage) {
    auto owner = std::make_shared<const Container>(std::move(storage));
    const std::string_view view(reinterpret_cast<const char*>(owner->data()), owner->size());
    return SharedBytes(std::move(owner), view);
  }

  std::string_view view() const noexcept { return view_; }
  const char* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace kinovel
