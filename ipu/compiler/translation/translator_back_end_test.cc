// Builds an empty test program that returns success at once.
int main(){}
