// Satellite RPC model files: the key-value text, RPC00B and DIMAP XML forms (the first byte picks one). A
// model that reads is projected and unprojected at its offsets.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "camera/rpc_model.h"
#include "fuzz_support.h"

namespace {

// The DIMAP reader takes a path: the input goes to a file of this process.
const std::string& scratchPath() {
    static const std::string path = "/tmp/corvantis_fuzz_rpc_" + std::to_string(getpid()) + ".xml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    if (size == 0)
        return 0;
    const std::string body = fuzz::text(data + 1, size - 1);
    RPCModel model;
    bool read = false;
    try {
        switch (data[0] % 3) {
        case 0: {
            std::istringstream in(body);
            read = model.readRpcText(in);
            break;
        }
        case 1: {
            std::istringstream in(body);
            read = model.readRpb(in);
            break;
        }
        default: {
            {
                std::ofstream out(scratchPath(), std::ios::binary | std::ios::trunc);
                out << body;
            }
            read = model.readDimapXml(scratchPath());
            std::remove(scratchPath().c_str());
            break;
        }
        }
    } catch (const std::exception&) {
        return 0;
    }
    if (!read)
        return 0;
    vector2<double> image;
    vector3<double> object;
    (void)model.project(model.objectOffset, image);
    (void)model.unproject(model.imageOffset, object);
    std::ostringstream text, rpb;
    model.writeRpcText(text);
    model.writeRpb(rpb);
    return 0;
}
