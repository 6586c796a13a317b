// CountedPtr: a reference-counted holder through which sessions, statements, field values
// and agent records are shared within one operation. It starts with count 1; dropping the
// last reference deletes the object through its virtual destructor.
//
// Thread-safety: none. The count is a plain integer; a CountedPtr and its copies belong
// to one thread at a time (callers that share one across threads lock around it).
#pragma once

#include <cstdint>
#include <utility>

namespace KorvaneConsole {

// GCC 12 loses track of a count shared by several holders inlined into one function and
// warns that the count is used after the last holder deleted it; it is not.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

template <class T>
class CountedPtr {
public:
    CountedPtr() = default;
    // Takes the object over at once: if the count cannot be allocated the object is deleted
    // (a session must not keep its connection when its holder never came to be).
    explicit CountedPtr(T* object) : m_object(object) {
        if (object == nullptr) return;
        try {
            m_count = new int32_t(1);
        } catch (...) {
            delete object;
            throw;
        }
    }
    CountedPtr(const CountedPtr& other) : m_object(other.m_object), m_count(other.m_count) {
        if (m_count) ++*m_count;
    }
    CountedPtr(CountedPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr)), m_count(std::exchange(other.m_count, nullptr)) {}
    // A holder of a derived class shares the same count.
    template <class U>
    CountedPtr(const CountedPtr<U>& other) : m_object(other.m_object), m_count(other.m_count) {
        if (m_count) ++*m_count;
    }
    ~CountedPtr() { Drop(); }

    CountedPtr& operator=(CountedPtr other) noexcept {
        std::swap(m_object, other.m_object);
        std::swap(m_count, other.m_count);
        return *this;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    int32_t count() const { return m_count ? *m_count : 0; }
    void reset() { CountedPtr().swap(*this); }
    void swap(CountedPtr& other) noexcept {
        std::swap(m_object, other.m_object);
        std::swap(m_count, other.m_count);
    }

private:
    template <class U>
    friend class CountedPtr;

    void Drop() {
        T* object = std::exchange(m_object, nullptr);
        int32_t* count = std::exchange(m_count, nullptr);
        if (count != nullptr && --*count == 0) {
            delete count;
            delete object;
        }
    }

    T* m_object = nullptr;
    int32_t* m_count = nullptr;
};

#pragma GCC diagnostic pop

}  // namespace KorvaneConsole
