// types: uchar ushort uint float
// Writes one value over [offset, n) of a buffer; n is an end index, not a count.
#define CONCAT2(a, b) a##b
#define CONCAT(a, b) CONCAT2(a, b)

__kernel void CONCAT(fill_memory_, T)(__global T* data, T value, int offset, int n) {
    const int i = offset + (int)get_global_id(0);
    if (i < n) data[i] = value;
}
