// A program that ends at once, before it shows any window, with the version resource of a newer
// launcher (failing_launcher.rc): a launcher that fails at its start, for the hand-over tests.
int main() { return 3; }
