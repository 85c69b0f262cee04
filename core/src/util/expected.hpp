/*
 * Holds either a value or an error in a std::variant, with index 0 for the value and index 1 for
 * the error. Success converts implicitly from anything T can be built from. Failure must be
 * wrapped through unexpected(), which decays its argument, so the two are never confused even when
 * T and E are the same type. The accessors assume the matching state, so callers test has_value()
 * or the bool conversion first. The void specialisation stores an empty Unit in place of the
 * value.
 */
#pragma once
// A small std::expected stand-in (the toolchain is C++20): a value or an
// error, never both. Core functions return these instead of throwing.

#include <type_traits>
#include <utility>
#include <variant>

namespace kinovel {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Excluding Expected itself leaves copying and moving to the implicit constructors instead of
  // this template.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Expected>>>
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Accepts an Unexpected of any G that E can be built from, so a function can return
  // unexpected(...) directly.
  template <class G>
  Expected(Unexpected<G> e) : state_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return *std::get_if<0>(&state_); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  // Called on an rvalue, as in std::move(r).value(), it moves the value out instead of copying it.
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return *std::get_if<1>(&state_); }
  const E& error() const& { return *std::get_if<1>(&state_); }
  E&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, E> state_;
};

// Expected<void, E>: success carries nothing.
struct Unit {};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-constructed result is a success, because the variant default-constructs Unit at
  // index 0.
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : state_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {}
  E& error() & { return *std::get_if<1>(&state_); }
  const E& error() const& { return *std::get_if<1>(&state_); }
  E&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<Unit, E> state_;
};

}  // namespace kinovel
