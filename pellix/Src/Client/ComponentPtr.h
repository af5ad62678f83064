// The holder through which a link owns a component object (an ICE agent) and
// the client pointer its factory lookup returned. Copies share the object
// (one reference each); destroying or emptying a holder gives its reference
// back. The client pointer is that of a remote component path; this library
// has none, so it is always null and only carried along.
#pragma once

#include <utility>

#include "Component/Component.h"
#include "ICEAgent/ICEAgent.h"

namespace Vornex {
namespace Tou {

template <class Interface>
class TComponentPtr {
 public:
  TComponentPtr() = default;
  // Takes over the reference the caller holds on `object`.
  TComponentPtr(Interface* object, Component::IClient* client)
      : object_(object), client_(client) {}
  TComponentPtr(const TComponentPtr& other) : object_(other.object_), client_(other.client_) {
    Component::safeAddRef(object_);
  }
  TComponentPtr& operator=(TComponentPtr other) {
    swap(other);
    return *this;
  }
  ~TComponentPtr() { reset(); }

  void reset() {
    Interface* object = object_;
    object_ = nullptr;
    client_ = nullptr;
    Component::safeRelease(object);
  }
  void swap(TComponentPtr& other) {
    std::swap(object_, other.object_);
    std::swap(client_, other.client_);
  }
  Interface* get() const { return object_; }
  Interface* operator->() const { return object_; }
  Component::IClient* client() const { return client_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  Interface* object_ = nullptr;
  Component::IClient* client_ = nullptr;
};

// A new object from the factory registered under `iid` for the class id;
// an empty holder when there is no such factory or it makes no object of
// the interface.
template <class Interface>
TComponentPtr<Interface> createComponentHolder(const char* iid, const Component::ClassID& clsid,
                                               const Component::ServerInfo& server) {
  Component::IClient* client = nullptr;
  Component::IFactoryUnknown* found =
      Component::CComponentHelper::getComponentFactory(iid, clsid, server, &client);
  auto* factory = dynamic_cast<Component::TComponentFactory<Interface>*>(found);
  if (factory == nullptr) return TComponentPtr<Interface>();
  Component::IUnknown* object = Component::finishCreate(factory->create());
  auto* typed = dynamic_cast<Interface*>(object);
  if (typed == nullptr) {
    Component::safeRelease(object);
    return TComponentPtr<Interface>();
  }
  return TComponentPtr<Interface>(typed, client);
}

// The holder of an ICE agent, as the links use it.
typedef TComponentPtr<DAZEzaruz::IICEAgent> ComponentPtr;

}  // namespace Tou
}  // namespace Vornex
