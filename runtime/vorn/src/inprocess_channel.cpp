#include "inprocess_channel.h"

#include <utility>

namespace brel::shelf::vorn {

InProcessChannel::InProcessChannel(std::shared_ptr<ConnectionHandler> server_end)
    : server_end_(std::move(server_end)) {}

InProcessChannel::~InProcessChannel() { InProcessChannel::Close(); }

std::shared_ptr<ByteStream> InProcessChannel::Call(std::shared_ptr<ByteStream> request) {
  std::lock_guard<std::recursive_mutex> call_lock(call_mutex_);
  std::shared_ptr<ConnectionHandler> server;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    server = server_end_;
  }
  if (!server) return nullptr;
  return server->Dispatch(std::move(request));
}

void InProcessChannel::Close() {
  // Not under call_mutex_: Close may come from another thread while a call is
  // in flight (that call keeps its own reference to the server end), or from
  // inside a call on this thread.
  std::shared_ptr<ConnectionHandler> server;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    server = std::move(server_end_);
    server_end_ = nullptr;
  }
  if (server) server->Close();
}

}  // namespace brel::shelf::vorn
