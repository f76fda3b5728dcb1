/*
 * Ends blocked library work: interrupt() sets a flag that check() turns into a LibraryError, and
 * runs the cancellers whose Registration still lives.
 */
#include "library/library_interrupt.h"

#include <utility>

#include "library/library_types.h"

namespace marlowen {

LibraryInterrupt::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

LibraryInterrupt::Registration& LibraryInterrupt::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

LibraryInterrupt::Registration::~Registration() {
  reset();
}

void LibraryInterrupt::Registration::reset() noexcept {
  if (owner_ == nullptr) return;
  // Waits out an interrupt() in progress, so the canceller cannot run once reset returns; a
  // canceller must not reset a registration itself.
  const std::lock_guard lock(owner_->mutex_);
  owner_->cancellers_.erase(id_);
  owner_ = nullptr;
}

void LibraryInterrupt::interrupt() {
  // Set before the lock is taken: a canceller registered too late for the loop is not called, but
  // a check() after on_interrupt then throws.
  interrupted_.store(true);
  const std::lock_guard lock(mutex_);
  for (const auto& [id, canceller] : cancellers_) canceller();
}

void LibraryInterrupt::check() const {
  if (interrupted()) throw LibraryError(LIBRARY_INTERRUPTED_TEXT);
}

LibraryInterrupt::Registration LibraryInterrupt::on_interrupt(Canceller canceller) {
  const std::lock_guard lock(mutex_);
  const int64_t id = next_id_++;
  cancellers_.emplace(id, std::move(canceller));
  return Registration(this, id);
}

}  // namespace marlowen
