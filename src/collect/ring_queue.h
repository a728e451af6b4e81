// A double-ended queue in arrival order whose room can be reserved up front:
// records are appended at the back and taken from the front, and a queue
// below its reserved room never allocates. It grows (doubling) only when it
// is full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace torva::collect {

template <typename T> class RingQueue {
    static_assert(std::is_nothrow_move_constructible_v<T>, "records move between slots without failing");

  public:
    RingQueue() = default;
    RingQueue(const RingQueue &) = delete;
    RingQueue &operator=(const RingQueue &) = delete;
    ~RingQueue() {
        clear();
        release(data_, capacity_);
    }

    // Makes room for `n` records in all. Throws std::bad_alloc (or
    // std::bad_array_new_length when the size in bytes overflows); the queue
    // is unchanged then.
    void reserve(size_t n) {
        if (n > capacity_) relocate(n);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // May throw std::bad_alloc when the queue has to grow; unchanged then.
    void push_back(T value) {
        if (size_ == capacity_) relocate(capacity_ < 4 ? 4 : capacity_ * 2);
        std::construct_at(data_ + index(size_), std::move(value));
        ++size_;
    }

    // The oldest record; the queue must not be empty.
    T &front() { return data_[head_]; }

    // Discards the oldest record; the queue must not be empty.
    void pop_front() {
        std::destroy_at(data_ + head_);
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        --size_;
    }

    void clear() {
        while (size_ > 0) pop_front();
        head_ = 0;
    }

  private:
    size_t index(size_t i) const { return (head_ + i) % capacity_; }

    void relocate(size_t n) {
        std::allocator<T> alloc;
        T *fresh = alloc.allocate(n); // throws before anything moved
        for (size_t i = 0; i < size_; ++i) {
            T &src = data_[index(i)];
            std::construct_at(fresh + i, std::move(src));
            std::destroy_at(&src);
        }
        release(data_, capacity_);
        data_ = fresh;
        capacity_ = n;
        head_ = 0;
    }

    static void release(T *data, size_t capacity) {
        if (data != nullptr) std::allocator<T>().deallocate(data, capacity);
    }

    T *data_ = nullptr;
    size_t capacity_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
};

} // namespace torva::collect
