// Writes a synthetic game-like capture; placeholder.
int main() { return 0; }
