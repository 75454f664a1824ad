/*
 * Builds cause chains out of shared constant nodes and walks them from the outermost link inwards
 * to format them, find the root or match a sentinel.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

// Copying cause shares its node, so the wrapped link keeps its identity for Is.
Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::make_shared<const Error>(cause)})) {}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

std::string Error::ToString() const {
  std::string out = node_->message;
  for (const Error* c = Cause(); c != nullptr; c = c->Cause()) {
    // An empty message adds no separator: "a", "", "b" gives "a: b".
    if (!out.empty() && !c->Message().empty()) out += ": ";
    out += c->Message();
  }
  return out;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace base
