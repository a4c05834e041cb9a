// Entry point of orvane-tool: reads the command word and dispatches.
int main() { return 0; }
