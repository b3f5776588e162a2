namespace brellow::platform {

// FAudio as packaged has no WMA decoder: an xWMA voice plays silence.
bool BackendDecodesWmaItself() { return false; }

}  // namespace brellow::platform
