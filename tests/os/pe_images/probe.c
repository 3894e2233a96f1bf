// A small DLL that the loader tests map, call into and let call back into the test program.
__declspec(dllimport) void HostNote(int reason);
__declspec(dllimport) double HostMix(int a, long long b, double c, const char* d, int e);

// Tables of absolute addresses: each entry is a 64-bit relocation.
static const char* const kWords[] = {"alpha", "beta", "gamma"};
static int Twice(int x) {
    return 2 * x;
}
static int Square(int x) {
    return x * x;
}
static int (*const kOperations[])(int) = {Twice, Square};
static const char* current = "start";

// Without raw data in the file: the loader must hand it over zero-filled.
static unsigned char scratch[3 * 4096];

__declspec(dllexport) const char* Greeting(int index) {
    return kWords[(unsigned)index % 3];
}
__declspec(dllexport) const char* Current(void) {
    return current;
}
__declspec(dllexport) int ApplyOperation(int which, int x) {
    return kOperations[which & 1](x);
}
__declspec(dllexport) unsigned char* Scratch(void) {
    return scratch;
}
__declspec(dllexport) double CallHostMix(int a, long long b, double c, const char* d, int e) {
    return HostMix(a, b, c, d, e) + 0.25;
}

int DllMain(void* instance, unsigned reason, void* reserved) {
    (void)instance;
    (void)reserved;
    HostNote((int)reason);
#ifdef FAIL_ATTACH
    return reason != 1;
#else
    return 1;
#endif
}
