// The signed configuration: "Z3Config.xml" with its signature file "Z3Config.sig" in the desktop application's
// utility folder. When the signature holds (RSA over the MD5 digest of the file, checked with the installer's
// verification key), the properties of its "zeph.bootstrapper" namespace are stored in the launch configuration;
// otherwise nothing is changed.
//
// Thread rules: any thread; no state of its own.
#pragma once

class ApplicationContextInterface;

// True when the file was verified and its properties merged.
bool validateZ3Config(ApplicationContextInterface& context);
