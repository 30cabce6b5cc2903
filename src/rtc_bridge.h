// WebRTC data channels for a web view that has none of its own (Debian's
// WebKitGTK): installs the page-side shim (web/rtc-shim.js) before the
// page's scripts, binds the call "sfRtc" that carries its commands to the
// native engine, and delivers the engine's events back into the page.
#pragma once

#include <memory>
#include <string>

#include "webview.h"

class RtcEngine;
class RtcEventQueue;

class RtcBridge {
public:
    // Call before navigating. Only documents of page_origin
    // ("http://127.0.0.1:PORT") get the shim and may reach the engine; every
    // new document closes the previous one's connections.
    RtcBridge(webview_t w, std::string page_origin);
    ~RtcBridge();

    // After the UI loop has ended: closes every channel, gives the peers a
    // moment to hear it, and stops the engine.
    void shutdown();

private:
    std::string page_origin_;
    std::unique_ptr<RtcEventQueue> events_;
    std::unique_ptr<RtcEngine> engine_;
};
