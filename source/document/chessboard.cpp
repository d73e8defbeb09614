#include "document/chessboard.h"

Chessboard::Chessboard() : Asset(object_type::Chessboard) {
    setLoaded(true);
    setModified(true, 0);
}

Chessboard::~Chessboard() = default;
