// A DLL with no imports and no exports: only an entry that accepts every call.
int DllMain(void* instance, unsigned reason, void* reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
