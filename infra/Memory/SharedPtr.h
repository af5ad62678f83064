// SharedPtr: reference-counted owning pointer {px, pn}. The counter object
// holds an atomic 64-bit use count (no weak count) and disposes of the object
// when the last copy goes; copies may live on different threads.
#pragma once

#include "Infra3/Assert.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <typeinfo>
#include <utility>

namespace Vornex {
namespace Memory {

namespace Detail {

class sp_counted_base {
public:
    sp_counted_base() : m_useCount(1) {}
    virtual ~sp_counted_base() {}
    sp_counted_base(const sp_counted_base&) = delete;
    sp_counted_base& operator=(const sp_counted_base&) = delete;

    // Releases the owned object.
    virtual void dispose() = 0;
    // Deletes this counter.
    virtual void destroy() { delete this; }
    // The stored deleter when `type` is its type, else null.
    virtual void* getDeleter(const std::type_info& type) = 0;

    void addRef() { m_useCount.fetch_add(1); }
    // The thread whose decrement reaches 0 alone disposes and destroys.
    void release() {
        if (m_useCount.fetch_sub(1) == 1) {
            dispose();
            destroy();
        }
    }
    int64_t useCount() const { return m_useCount.load(); }

private:
    std::atomic<int64_t> m_useCount;
};

template <class T>
class sp_counted_impl_p : public sp_counted_base {
public:
    explicit sp_counted_impl_p(T* p) : m_ptr(p) {}
    void dispose() override { delete m_ptr; }
    void* getDeleter(const std::type_info&) override { return nullptr; }

private:
    T* m_ptr;
};

template <class P, class D>
class sp_counted_impl_pd : public sp_counted_base {
public:
    sp_counted_impl_pd(P p, const D& d) : m_ptr(p), m_deleter(d) {}
    void dispose() override { m_deleter(m_ptr); }
    void* getDeleter(const std::type_info& type) override {
        return type == typeid(D) ? static_cast<void*>(&m_deleter) : nullptr;
    }

private:
    P m_ptr;
    D m_deleter;
};

}  // namespace Detail

template <class T>
class SharedPtr {
public:
    typedef T element_type;

    SharedPtr() : px(nullptr), pn(nullptr) {}

    // Takes ownership of p (the only SharedPtr to be made from it). If the
    // counter cannot be made, p is deleted and the exception passed on.
    template <class Y>
    explicit SharedPtr(Y* p) : px(p), pn(nullptr) {
        try {
            pn = new Detail::sp_counted_impl_p<Y>(p);
        } catch (...) {
            delete p;
            throw;
        }
    }

    // Disposes of p by calling d(p) instead of deleting it.
    template <class Y, class D>
    SharedPtr(Y* p, D d) : px(p), pn(nullptr) {
        try {
            pn = new Detail::sp_counted_impl_pd<Y*, D>(p, d);
        } catch (...) {
            d(p);
            throw;
        }
    }

    SharedPtr(const SharedPtr& other) : px(other.px), pn(other.pn) {
        if (pn != nullptr) pn->addRef();
    }

    // From a SharedPtr to a derived type.
    template <class Y>
    SharedPtr(const SharedPtr<Y>& other) : px(other.px), pn(other.pn) {
        if (pn != nullptr) pn->addRef();
    }

    // Shares other's counter but points at p (for the casts below).
    template <class Y>
    SharedPtr(const SharedPtr<Y>& other, T* p) : px(p), pn(p != nullptr ? other.pn : nullptr) {
        if (pn != nullptr) pn->addRef();
    }

    ~SharedPtr() {
        if (pn != nullptr) pn->release();
    }

    SharedPtr& operator=(const SharedPtr& other) {
        assign(other.px, other.pn);
        return *this;
    }

    template <class Y>
    SharedPtr& operator=(const SharedPtr<Y>& other) {
        assign(other.px, other.pn);
        return *this;
    }

    void reset() { SharedPtr().swap(*this); }
    void reset(std::nullptr_t) { reset(); }

    template <class Y>
    void reset(Y* p) {
        INFRA_ASSERT_TEXT(p == nullptr || p != px, "p == 0 || p != px");
        SharedPtr(p).swap(*this);
    }

    template <class Y, class D>
    void reset(Y* p, D d) {
        SharedPtr(p, d).swap(*this);
    }

    T* operator->() const {
        INFRA_ASSERT_TEXT(px != nullptr, "px != 0");
        return px;
    }
    T& operator*() const {
        INFRA_ASSERT_TEXT(px != nullptr, "px != 0");
        return *px;
    }
    T* get() const { return px; }
    explicit operator bool() const { return px != nullptr; }

    int64_t use_count() const { return pn != nullptr ? pn->useCount() : 0; }

    void swap(SharedPtr& other) {
        std::swap(px, other.px);
        std::swap(pn, other.pn);
    }

    // The deleter given at construction when it has type D, else null.
    template <class D>
    D* getDeleter() const {
        return pn != nullptr ? static_cast<D*>(pn->getDeleter(typeid(D))) : nullptr;
    }

private:
    template <class Y>
    friend class SharedPtr;

    void assign(T* otherPx, Detail::sp_counted_base* otherPn) {
        px = otherPx;
        if (otherPn == pn) return;
        if (otherPn != nullptr) otherPn->addRef();
        if (pn != nullptr) pn->release();
        pn = otherPn;
    }

    T* px;
    Detail::sp_counted_base* pn;
};

template <class T, class U>
bool operator==(const SharedPtr<T>& a, const SharedPtr<U>& b) {
    return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const SharedPtr<T>& a, const SharedPtr<U>& b) {
    return a.get() != b.get();
}
template <class T>
bool operator==(const SharedPtr<T>& a, std::nullptr_t) {
    return a.get() == nullptr;
}
template <class T>
bool operator!=(const SharedPtr<T>& a, std::nullptr_t) {
    return a.get() != nullptr;
}
template <class T, class U>
bool operator<(const SharedPtr<T>& a, const SharedPtr<U>& b) {
    return a.get() < b.get();
}

template <class T, class U>
SharedPtr<T> static_pointer_cast(const SharedPtr<U>& p) {
    return SharedPtr<T>(p, static_cast<T*>(p.get()));
}
template <class T, class U>
SharedPtr<T> dynamic_pointer_cast(const SharedPtr<U>& p) {
    return SharedPtr<T>(p, dynamic_cast<T*>(p.get()));
}

}  // namespace Memory
}  // namespace Vornex
