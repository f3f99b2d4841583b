// Carrier of the precompiled header shared by the test targets (cmake/quarn.cmake).
int main() { return 0; }
