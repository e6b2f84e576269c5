#pragma once
// How the test page reaches the page bridge (see "Page bridge" in README.md): script
// expressions over the page's variables `cmd`, `args` and `raw` (a Uint8Array).

namespace e2e {

inline constexpr char kInvokeJs[] = "window.__orvBridge.invoke(cmd, args)";
inline constexpr char kInvokeNoArgsJs[] = "window.__orvBridge.invoke(cmd)";
inline constexpr char kInvokeBytesJs[] = "window.__orvBridge.invoke(cmd, raw)";
inline constexpr char kBridgePresentJs[] = "typeof window.__orvBridge === 'object' && typeof window.__orvBridge.invoke === 'function'";

}  // namespace e2e
