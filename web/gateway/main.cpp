// vellitor-web --backend HOST:PORT [--listen HOST:PORT] [--root DIR] [--allow-origin URL]...
//              [--tls-cert FILE --tls-key FILE] [--send-proxy] [--trust-forwarded-from ADDR]...
//              (--help for all)
//
// The gateway between browsers and a Vellitor server: it serves the web
// client's files and bridges each WebSocket connection to the server.
#include <csignal>

#include "gateway.h"

#ifndef VELLITOR_WEB_ROOT
#define VELLITOR_WEB_ROOT "web"
#endif

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    vellitor::web::Options opt;
    opt.root = VELLITOR_WEB_ROOT;
    int parsed = vellitor::web::parseOptions(argc, argv, opt);
    if (parsed == 1) return 0;
    if (parsed == 2) return 2;
    return vellitor::web::run(opt);
}
