#pragma once

#include <ZulUtil/Exception.h>
#include <ZulUtil/ZulUtilExport.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <utility>

namespace ZulUtil {

[[noreturn]] ZULUTIL_API void throwNullHandleException(const char* file, int line);

// A counted handle to an object derived from Shared. A handle may be null;
// dereferencing a null handle raises NullHandleException. Handles compare by
// the address of the object they hold.
template <typename T>
class Handle {
public:
    using element_type = T;

    Handle() noexcept = default;
    Handle(std::nullptr_t) noexcept {}
    Handle(T* p) noexcept : ptr_(p) {
        if (ptr_) ptr_->incRef();
    }
    Handle(const Handle& other) noexcept : Handle(other.ptr_) {}
    Handle(Handle&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <typename U>
    Handle(const Handle<U>& other) noexcept : Handle(other.get()) {}
    ~Handle() {
        if (ptr_) ptr_->decRef();
    }

    Handle& operator=(const Handle& other) noexcept {
        Handle(other).swap(*this);
        return *this;
    }
    Handle& operator=(Handle&& other) noexcept {
        Handle(std::move(other)).swap(*this);
        return *this;
    }
    Handle& operator=(T* p) noexcept {
        Handle(p).swap(*this);
        return *this;
    }

    void swap(Handle& other) noexcept { std::swap(ptr_, other.ptr_); }

    T* get() const noexcept { return ptr_; }
    T* operator->() const {
        if (!ptr_) throwNullHandleException(__FILE__, __LINE__);
        return ptr_;
    }
    T& operator*() const {
        if (!ptr_) throwNullHandleException(__FILE__, __LINE__);
        return *ptr_;
    }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // The handle seen as a handle of another class of the same object, or a
    // null handle when the object is not of that class.
    template <typename U>
    static Handle dynamicCast(const Handle<U>& other) noexcept {
        return Handle(dynamic_cast<T*>(other.get()));
    }
    template <typename U>
    static Handle dynamicCast(U* p) noexcept {
        return Handle(dynamic_cast<T*>(p));
    }

private:
    T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const Handle<T>& a, const Handle<U>& b) noexcept {
    return a.get() == b.get();
}
template <typename T>
bool operator==(const Handle<T>& a, std::nullptr_t) noexcept {
    return a.get() == nullptr;
}
template <typename T, typename U>
bool operator<(const Handle<T>& a, const Handle<U>& b) noexcept {
    return std::less<const void*>()(a.get(), b.get());
}

}  // namespace ZulUtil

template <typename T>
struct std::hash<ZulUtil::Handle<T>> {
    std::size_t operator()(const ZulUtil::Handle<T>& h) const noexcept { return std::hash<const void*>()(h.get()); }
};
