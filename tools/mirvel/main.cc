// mirvel: prints the host identity report (the probes arrive with their module).
int main() { return 0; }
