// Field tables of the message records, for sources that encode or decode them directly.
#pragma once

#include "vorn/msg/json.h"
#include "vorn/msg/msg.h"

// Declares an explicit specialization that has only `get()`. The matching definition must come
// from a `VORN_TABLE` in msg.cc, or any use of it fails at link time.
#define VORN_DECLARE_TABLE(T)                                                                      \
  template <> struct vorn::json::TableOf<T> { static const vorn::json::Table& get(); };

// The list covers every `Message` alternative plus the three nested records that have no `kType`.
VORN_DECLARE_TABLE(vorn::msg::ClientSpec)
VORN_DECLARE_TABLE(vorn::msg::Login)
VORN_DECLARE_TABLE(vorn::msg::LoginResp)
VORN_DECLARE_TABLE(vorn::msg::NewProxy)
VORN_DECLARE_TABLE(vorn::msg::NewProxyResp)
VORN_DECLARE_TABLE(vorn::msg::CloseProxy)
VORN_DECLARE_TABLE(vorn::msg::NewWorkConn)
VORN_DECLARE_TABLE(vorn::msg::ReqWorkConn)
VORN_DECLARE_TABLE(vorn::msg::StartWorkConn)
VORN_DECLARE_TABLE(vorn::msg::NewVisitorConn)
VORN_DECLARE_TABLE(vorn::msg::NewVisitorConnResp)
VORN_DECLARE_TABLE(vorn::msg::Ping)
VORN_DECLARE_TABLE(vorn::msg::Pong)
VORN_DECLARE_TABLE(vorn::msg::UDPPacket)
VORN_DECLARE_TABLE(vorn::msg::NatHoleVisitor)
VORN_DECLARE_TABLE(vorn::msg::NatHoleClient)
VORN_DECLARE_TABLE(vorn::msg::PortsRange)
VORN_DECLARE_TABLE(vorn::msg::NatHoleDetectBehavior)
VORN_DECLARE_TABLE(vorn::msg::NatHoleResp)
VORN_DECLARE_TABLE(vorn::msg::NatHoleSid)
VORN_DECLARE_TABLE(vorn::msg::NatHoleReport)
