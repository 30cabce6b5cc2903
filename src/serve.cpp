// Serves the game's embedded asset tree on 127.0.0.1 with a system-chosen
// port, so that it can be opened in any browser. Prints the address on one
// line and runs until stopped.
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "asset_server.h"
#include "assets.h"

int main() {
    AssetServer server(embedded_files());
    try {
        std::cout << "http://" << server.start("127.0.0.1", 0) << "/" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "stonefold-serve: " << e.what() << std::endl;
        return 1;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
